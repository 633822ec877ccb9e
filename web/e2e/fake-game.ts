// A fake CS2 installation for the browser tests, laid out as Steam lays out
// the real one: tests/fakegame/fakegame.mjs installed as cs2.exe (started as
// that path, so process checks see it), a fake HLAE with its hook, a fake
// steam.exe and the practice configs. The C++ tests build the same tree
// (tests/app/game/fake_game.h).
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export interface FakeGame {
  root: string;
  cs2: string;
  hlae: string;
  steam: string;
  consoleLog: string;
}

export function installFakeGame(root: string): FakeGame {
  const game = join(root, "steamapps", "common", "Counter-Strike Global Offensive", "game");
  const csgo = join(game, "csgo");
  const cs2 = join(game, "bin", "win64", "cs2.exe");
  const hlae = join(root, "hlae", "HLAE.exe");
  const steam = join(root, "steam.exe");
  for (const dir of [join(game, "bin", "win64"), join(csgo, "maps"), join(csgo, "cfg", "maps"), join(root, "hlae", "x64")]) {
    mkdirSync(dir, { recursive: true });
  }
  // Two maps: de_dust2 prepared for practice (its map config enters the
  // practice mode), de_mirage installed only.
  for (const map of ["de_dust2", "de_mirage"]) writeFileSync(join(csgo, "maps", `${map}.vpk`), "VPK");
  writeFileSync(join(csgo, "cfg", "maps", "de_dust2.cfg"), "// practice entry\nexec korvane_practice\nkv_workbench_practice\n");
  writeFileSync(join(csgo, "cfg", "korvane_practice.cfg"), "sv_cheats 1\n");
  writeFileSync(join(csgo, "cfg", "korvane_practice_boot.cfg"), "exec korvane_practice\n");
  writeFileSync(join(root, "hlae", "x64", "AfxHookSource2.dll"), "MZ");
  const script = fileURLToPath(new URL("../../tests/fakegame/fakegame.mjs", import.meta.url));
  // The game takes as many seconds to come up as the file start-delay in the
  // root says (none without it), as the real one takes its time to load.
  const delay = `[ -f '${root}/start-delay' ] && sleep "$(cat '${root}/start-delay')"\n`;
  const wrapper = (path: string, role: string, asSelf: boolean) => {
    writeFileSync(
      path,
      `#!/bin/bash\nexport KORVANE_FAKE_ROOT='${root}'\n${asSelf ? delay : ""}exec ${asSelf ? '-a "$0" ' : ""}'${process.execPath}' '${script}' ${role} "$@"\n`,
    );
    chmodSync(path, 0o755);
  };
  wrapper(cs2, "game", true);
  wrapper(hlae, "hlae", false);
  wrapper(steam, "steam", false);
  return { root, cs2, hlae, steam, consoleLog: join(csgo, "console.log") };
}

// Makes the next games of the installation at `root` take `seconds` to start (0: at once).
export function setStartDelay(root: string, seconds: number) {
  const file = join(root, "start-delay");
  if (seconds > 0) writeFileSync(file, String(seconds));
  else rmSync(file, { force: true });
}

// The pids of this installation's running games.
export function fakeGames(cs2: string): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0")[0] !== cs2) continue;
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      if (stat[stat.lastIndexOf(")") + 2] !== "Z") pids.push(Number(entry));
    } catch {
      /* ended meanwhile */
    }
  }
  return pids;
}
