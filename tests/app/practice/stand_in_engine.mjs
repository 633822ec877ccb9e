// A stand-in for the practice script in the session tests: it plays the game
// as well, appending to console.log the lines a real game would write for
// each command, and misbehaves on request (PRACTICE_STAND_IN_MODE):
//   ok         every step done and acknowledged
//   silent     prints nothing and stays
//   die        connects, then exits at the first command
//   noack      never acknowledges a throw
//   norelease  acknowledges the throw but the game logs no release
//   wrongpose  the game puts the player 50 units off the spot
//   airborne   the player hangs in noclip flight above the spot after prepare
//   blocked    a jump throw cannot leave the ground
//   stuck      the player stays in flight after ground
// Arguments as the real script: WORK_FOLDER MAP NONCE.
import { appendFileSync } from "node:fs";
import readline from "node:readline";

const [, map, nonce] = process.argv.slice(2);
const mode = process.env.PRACTICE_STAND_IN_MODE || "ok";
const log = process.env.PRACTICE_STAND_IN_LOG;
const write = (text) => appendFileSync(log, text);
const say = (line) => process.stdout.write(line + "\n");
const PROJECTILE = { flashbang: "flashgrenade", incgrenade: "molotov", decoy: "decoygrenade" };

if (mode === "silent") {
  setInterval(() => {}, 1000);
} else {
  write(`+echo ${nonce}\n[Client] Map: "${map}"\n[Client] CL:  Connected to 'loopback:1'\nVAC secure mode disabled.\n`);
  say("ENGINE_CONNECTED");
  let plan = null;
  const pose = (p, dz = 0) => {
    const [x, y, z] = p.position.split(" ").map(Number);
    const dx = mode === "wrongpose" ? 50 : 0;
    return `setpos_exact ${(x + dx).toFixed(6)} ${y.toFixed(6)} ${(z + dz).toFixed(6)};setang_exact ${p.angles}\n`;
  };
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const cmd = JSON.parse(line);
    if (mode === "die") process.exit(3);
    if (cmd.exitFlight && mode !== "stuck") write("noclip OFF\n");
    switch (cmd.action) {
      case "prepare":
        plan = cmd;
        if (mode === "airborne") write("noclip ON\n" + pose(plan, 30));
        else write(pose(plan));
        return say(`PREPARED ${cmd.id}`);
      case "lift":
        return say(`LIFTED ${cmd.id}`);
      case "ground":
        if (mode === "stuck") write("noclip ON\n");
        write(pose(plan));
        return say(`GROUNDED ${cmd.id}`);
      case "throw":
        if (mode === "noack") return;
        if (mode === "blocked" && plan.jump) return say(`JUMP_BLOCKED ${cmd.id}`);
        if (mode !== "norelease") {
          const projectile = PROJECTILE[plan.weapon] || plan.weapon;
          write(`12/15/2026 - 01:00:00.000 [Server] L 12/15/2026 - 01:00:00: "Player<2><[U:1:2]><CT>" sv_throw_${projectile} 1.5 -2.0 3.0 100 0 0\n`);
        }
        return say(`RELEASED ${cmd.id}`);
      case "reset":
        return say(`RESET ${cmd.id}`);
    }
  });
}
