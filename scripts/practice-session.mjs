#!/usr/bin/env node
// Practice helper: node scripts/practice-session.mjs WORK_FOLDER MAP NONCE
//
// Starts CS2 for an offline practice session (through HLAE when HLAE_BIN and
// its hook are found, else the game itself from CS2_BIN) with the practice
// start options and a console port (-netconport) under a password of this
// start only (the game listens on every interface: lib/netcon.mjs), connects
// to the game's console over that port, and then carries out the service's
// commands.
//
// Standard output: "ENGINE_CONNECTED" once the console answers, then one
// "WORD id" line per command carried out: PREPARED, LIFTED, GROUNDED,
// RELEASED or JUMP_BLOCKED, RESET. Standard input: one JSON command per line
// (action, id, exitFlight, and with prepare the plan: position "x y z",
// angles "pitch yaw 0", weapon, strength full|medium|light, jump, crouch).
// Standard error: what went wrong. Exits 0 when the game closes its console,
// 1 when the game cannot be started or reached, and when standard input ends
// (the service went away; the game keeps running).
//
// The game is trusted for nothing here: the service confirms every step in
// the game's own console log. This script only types the console commands a
// player would type (setpos_exact/setang_exact, getpos_exact, noclip, give,
// the grenade slots, the attack, jump and duck buttons).
import { spawn } from "node:child_process";
import { statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { freePort } from "./lib/free-port.mjs";
import { consoleOptions, consolePassword, signIn } from "./lib/netcon.mjs";

const CONNECT_LIMIT_MS = 90_000; // the game may take long to load the map
const RECONNECT_LIMIT_MS = 4_000; // after the console closed: the game is gone
const REPLY_LIMIT_MS = 2_500;

function fail(message) {
  process.stderr.write(`practice-session: ${message}\n`);
  process.exit(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function isFile(p) {
  try {
    return Boolean(p) && statSync(p).isFile();
  } catch {
    return false;
  }
}

const [workFolder, map, nonce] = process.argv.slice(2);
if (!workFolder || !/^[a-z0-9][a-z0-9_]{1,63}$/.test(map || "") || !/^kv_[a-f0-9]{24}$/.test(nonce || "")) {
  fail("usage: practice-session.mjs WORK_FOLDER MAP NONCE");
}
const cs2 = process.env.CS2_BIN;
if (!isFile(cs2)) fail("CS2_BIN does not name the game");

// The console's password for this start of the game.
const password = consolePassword();

function gameArguments(port) {
  return [
    "-insecure", "-ip", "127.0.0.1", "-windowed", "-w", "1600", "-h", "900", "-console", "-condebug",
    "+con_enable", "1", "+echo", nonce, "+sv_lan", "1", "+game_type", "3", "+game_mode", "0",
    "+sv_autoexec_mapname_cfg", "1", "+exec", "korvane_practice_boot.cfg", "+map", map,
    ...consoleOptions(port, password),
  ];
}

// HLAE injects its hook into the game it starts; the game's own arguments go
// as one command line.
function launchCommand(port) {
  const hlae = process.env.HLAE_BIN;
  const hook = hlae ? path.join(path.dirname(hlae), "x64", "AfxHookSource2.dll") : "";
  if (isFile(hlae) && isFile(hook)) {
    return [hlae, ["-customLoader", "-noGui", "-autoStart", "-hookDllPath", hook, "-programPath", cs2,
      "-cmdLine", gameArguments(port).join(" ")]];
  }
  return [cs2, gameArguments(port)];
}

function startGame(port) {
  const [program, args] = launchCommand(port);
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      cwd: path.dirname(program), detached: true, stdio: "ignore", windowsHide: true,
    });
    child.once("error", reject);
    child.once("spawn", () => {
      child.unref();
      resolve();
    });
  });
}

// The game's console over its netcon port: commands out, console lines in.
class Console {
  constructor(socket) {
    this.socket = socket;
    this.waiters = new Set();
    this.closed = false;
    let pending = "";
    socket.setEncoding("latin1");
    socket.on("data", (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl).replace(/\r$/, "");
        pending = pending.slice(nl + 1);
        for (const w of [...this.waiters]) w(line);
      }
      if (pending.length > 65536) pending = "";
    });
    socket.on("close", () => {
      this.closed = true;
      for (const w of [...this.waiters]) w(null);
    });
    socket.on("error", () => {});
  }

  send(...commands) {
    if (this.closed) throw new Error("the game's console closed");
    this.socket.write(commands.join(";") + "\n");
  }

  // The first console line matching `re` within `ms` (null on time-out or close).
  waitFor(re, ms = REPLY_LIMIT_MS) {
    return new Promise((resolve) => {
      const done = (value) => {
        clearTimeout(timer);
        this.waiters.delete(watch);
        resolve(value);
      };
      const watch = (line) => {
        if (line === null) done(null);
        else {
          const m = re.exec(line);
          if (m) done(m);
        }
      };
      const timer = setTimeout(() => done(null), ms);
      this.waiters.add(watch);
    });
  }

  // The player's position and view, read back from the game.
  async position() {
    const reply = this.waitFor(/setpos_exact\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s*;\s*setang_exact\s+(-?[\d.]+)\s+(-?[\d.]+)/);
    this.send("getpos_exact");
    const m = await reply;
    return m ? { x: +m[1], y: +m[2], z: +m[3], pitch: +m[4], yaw: +m[5] } : null;
  }
}

function connectOnce(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => {
      signIn(socket, password);
      resolve(socket);
    });
    socket.once("error", () => resolve(null));
  });
}

async function connect(port, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const socket = await connectOnce(port);
    if (socket) return new Console(socket);
    await sleep(250);
  }
  return null;
}

const BUTTONS = { full: ["attack"], light: ["attack2"], medium: ["attack", "attack2"] };

// The weapon slot that selects each grenade in hand (CS2 has no "use weapon_…"
// command; the grenade slots are fixed per kind).
const GRENADE_SLOT = {
  hegrenade: "slot6", flashbang: "slot7", smokegrenade: "slot8", decoy: "slot9", molotov: "slot10", incgrenade: "slot10",
};

function pose(plan) {
  return `setpos_exact ${plan.position};setang_exact ${plan.angles}`;
}

class Practice {
  constructor(con) {
    this.con = con;
    this.plan = null;
  }

  async prepare(cmd) {
    this.plan = cmd;
    if (cmd.exitFlight) this.con.send("noclip");
    this.con.send("-attack", "-attack2", "-jump", "-duck");
    this.con.send(`give weapon_${cmd.weapon}`);
    await sleep(100); // the grenade is in the inventory before it is taken in hand
    this.con.send(GRENADE_SLOT[cmd.weapon] || "slot4");
    this.con.send(pose(cmd));
    await sleep(150);
    await this.con.position();
    return "PREPARED";
  }

  // Clear of the floor, so landing on the spot starts from above it.
  async lift() {
    if (!this.plan) return "LIFTED";
    const [x, y, z] = this.plan.position.split(" ").map(Number);
    this.con.send(`setpos_exact ${x.toFixed(5)} ${y.toFixed(5)} ${(z + 16).toFixed(5)};setang_exact ${this.plan.angles}`);
    await sleep(100);
    return "LIFTED";
  }

  async ground(cmd) {
    if (cmd.exitFlight) this.con.send("noclip");
    if (this.plan) this.con.send(pose(this.plan));
    await sleep(400);
    await this.con.position();
    return "GROUNDED";
  }

  async throw() {
    const plan = this.plan || {};
    const buttons = BUTTONS[plan.strength] || BUTTONS.full;
    const press = buttons.map((b) => `+${b}`);
    const release = buttons.map((b) => `-${b}`);
    if (plan.crouch) {
      this.con.send("+duck");
      await sleep(300);
    }
    this.con.send(...press);
    await sleep(700); // the pin comes out
    if (plan.jump) {
      const before = await this.con.position();
      this.con.send("+jump");
      await sleep(80);
      const up = await this.con.position();
      if (!before || !up || up.z <= before.z + 1) {
        // Not airborne: switching away keeps the grenade in hand.
        this.con.send("slot3", ...release, "-jump", "-duck");
        return "JUMP_BLOCKED";
      }
      this.con.send(...release);
      this.con.send("-jump");
    } else {
      this.con.send(...release);
    }
    await sleep(100);
    if (plan.crouch) this.con.send("-duck");
    return "RELEASED";
  }

  async reset(cmd) {
    this.con.send("-attack", "-attack2", "-jump", "-duck");
    if (cmd.exitFlight) this.con.send("noclip");
    await sleep(200);
    await this.con.position();
    return "RESET";
  }

  async run(cmd) {
    switch (cmd.action) {
      case "prepare": return this.prepare(cmd);
      case "lift": return this.lift(cmd);
      case "ground": return this.ground(cmd);
      case "throw": return this.throw(cmd);
      case "reset": return this.reset(cmd);
      default: return null;
    }
  }
}

async function main() {
  const port = await freePort();
  try {
    await startGame(port);
  } catch (err) {
    fail(`cannot start the game: ${err.message}`);
  }
  let con = await connect(port, CONNECT_LIMIT_MS);
  if (!con) fail("the game's console did not answer");
  process.stdout.write("ENGINE_CONNECTED\n");
  const practice = new Practice(con);

  // The console closing means the game went away, unless it comes back at once.
  const watchConsole = async () => {
    while (true) {
      await new Promise((resolve) => (con.closed ? resolve() : con.socket.once("close", resolve)));
      const again = await connect(port, RECONNECT_LIMIT_MS);
      if (!again) process.exit(0);
      con = again;
      practice.con = again;
    }
  };
  watchConsole();

  // Commands run one after another, in the order they came.
  let queue = Promise.resolve();
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on("line", (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      process.stderr.write("practice-session: a command is not JSON\n");
      return;
    }
    queue = queue.then(async () => {
      try {
        const word = await practice.run(cmd);
        if (word) process.stdout.write(`${word} ${cmd.id}\n`);
        else process.stderr.write(`practice-session: unknown action ${String(cmd.action)}\n`);
      } catch (err) {
        process.stderr.write(`practice-session: ${cmd.action}: ${err.message}\n`);
      }
    });
  });
  input.on("close", () => queue.then(() => process.exit(1)));
}

main().catch((err) => fail(err.stack || String(err)));
