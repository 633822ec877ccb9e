// A fake CS2 installation for the browser tests, laid out as Steam lays out
// the real one: tests/fakegame/fakegame.mjs installed as cs2.exe (started as
// that path, so process checks see it), a fake HLAE with its hook and a fake
// steam.exe. The C++ tests build the same tree (tests/app/game/fake_game.h).
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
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
  writeFileSync(join(csgo, "maps", "de_dust2.vpk"), "VPK");
  writeFileSync(join(root, "hlae", "x64", "AfxHookSource2.dll"), "MZ");
  const script = fileURLToPath(new URL("../../tests/fakegame/fakegame.mjs", import.meta.url));
  const wrapper = (path: string, role: string, asSelf: boolean) => {
    writeFileSync(
      path,
      `#!/bin/bash\nexport KORVANE_FAKE_ROOT='${root}'\nexec ${asSelf ? '-a "$0" ' : ""}'${process.execPath}' '${script}' ${role} "$@"\n`,
    );
    chmodSync(path, 0o755);
  };
  wrapper(cs2, "game", true);
  wrapper(hlae, "hlae", false);
  wrapper(steam, "steam", false);
  return { root, cs2, hlae, steam, consoleLog: join(csgo, "console.log") };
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
