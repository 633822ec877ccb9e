// Starts the service for the browser tests and forges the full match they
// upload. Needs KORVANE_TEST_PG_ADMIN_URL (a role that may create databases)
// and the S3_* settings in the environment (as scripts/test exports them) and the paths KORVANE_BIN, KORVANE_FORGE and
// KORVANE_DEMOS_DIR. With E2E_BASE_URL set, an already running service is used
// instead (the forged match then comes from E2E_FORGED_DEM).
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeGames, installFakeGame } from "./fake-game";

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => (a && typeof a === "object" ? ok(a.port) : fail(new Error("no port"))));
    });
  });
}

function psql(url: string, sql: string) {
  const r = spawnSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-qc", sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`psql: ${sql}: ${r.stderr}`);
}

// An overview image for the forged match's map: one dark green pixel stretched
// over the calibrated square, so the test can tell the image from the backdrop.
export const RADAR = { map: "de_dust2", posX: -2476, posY: 3239, scale: 4.4, size: 1024, rgb: [40, 80, 40] };
const GREEN_PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGPQCNAAAAFEAKGD+EUrAAAAAElFTkSuQmCC";

function writeMapAssets(dir: string) {
  mkdirSync(dir, { recursive: true });
  const { map, posX, posY, scale, size } = RADAR;
  writeFileSync(join(dir, "radar-calibrations.json"), JSON.stringify({ [map]: { posX, posY, scale, size, image: `${map}_radar.png` } }));
  writeFileSync(join(dir, `${map}_radar.png`), Buffer.from(GREEN_PIXEL_PNG, "base64"));
}

// The official line-up catalog of this PC's map folder: one standing smoke on
// the practice map, thrown by the practice tests.
export const LINEUP = { id: "dust2-xbox-smoke", map: "de_dust2", setup: "T 出生点右侧箱子旁站好，左键投掷", aim: "准星对准天线底部" };

function writeLocalMaps(dir: string) {
  mkdirSync(dir, { recursive: true });
  const { id, map, setup, aim } = LINEUP;
  const entry = { ID: id, Map: map, Kind: "smoke", Setup: setup, AimNote: aim, Stand: { X: -320.5, Y: -812.25, Z: -118 }, Pitch: -12.5, Yaw: 86, Jump: false };
  writeFileSync(join(dir, "official-lineups.json"), JSON.stringify({ Lineups: [entry] }));
}

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set for the browser tests`);
  return v;
}

async function waitHealthy(url: string, child: ChildProcess) {
  const until = Date.now() + 60_000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`korvane exited with ${child.exitCode}`);
    try {
      const r = await fetch(url + "/api/ready");
      if (r.ok) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error("korvane did not become ready in 60 s");
}

export default async function globalSetup() {
  if (process.env.E2E_BASE_URL) return;
  const bin = need("KORVANE_BIN");
  const forge = need("KORVANE_FORGE");
  const demos = need("KORVANE_DEMOS_DIR");
  const admin = need("KORVANE_TEST_PG_ADMIN_URL");
  need("S3_ENDPOINT");
  const scratch = mkdtempSync(join(tmpdir(), "korvane-web-"));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  // A database of its own, as the service tests have, so no job or row of
  // another test meets this service's workers.
  const db = `t_web_${port}_${Date.now().toString(36)}`;
  psql(admin, `CREATE DATABASE ${db}`);
  const dbUrl = new URL(admin);
  dbUrl.pathname = "/" + db;
  const maps = join(scratch, "maps");
  writeMapAssets(maps);
  const localMaps = join(scratch, "local-maps");
  writeLocalMaps(localMaps);
  // CS2 on "this PC": the fake game, and a virtual display whose picture the
  // live feed captures (FFmpeg's X11 input, as on a Linux desktop).
  const fake = installFakeGame(join(scratch, "steam"));
  const display = `:${100 + (port % 800)}`;
  // As large as the tutorial take's 1280×720 capture.
  const xvfb = spawn("Xvfb", [display, "-screen", "0", "1280x720x24", "-nolisten", "tcp"], { stdio: "ignore" });
  xvfb.on("error", () => undefined);
  const env = {
    ...process.env,
    SHARED_MAPS_DIR: maps,
    LOCAL_MAPS_DIR: localMaps,
    DATABASE_URL: dbUrl.toString(),
    APP_MODE: "local",
    LISTEN_ADDR: `127.0.0.1:${port}`,
    COOKIE_SECURE: "false",
    PUBLIC_SITE_URL: origin,
    DIST_DIR: fileURLToPath(new URL("../dist", import.meta.url)),
    WORK_DIR: join(scratch, "work"),
    // A bucket of its own, so its CORS rule and objects touch no other test.
    S3_BUCKET: `korvane-web-${port}-${Date.now().toString(36)}`,
    // One demo per account: the error tests meet the limit on a second.
    MAX_DEMOS_PER_USER: "1",
    // The tests' sign-ups name a client address of their own (helpers.ts),
    // as players behind a proxy on this machine would.
    TRUST_PROXY: "true",
    TRUSTED_PROXY_CIDRS: "127.0.0.1/32",
    LOCAL_CS2_PLAYBACK: "true",
    // In-game exports are offered once a recorder may claim them; none runs here.
    RECORDER_TOKEN: "e2e-recorder-token",
    CS2_BIN: fake.cs2,
    HLAE_BIN: fake.hlae,
    STEAM_BIN: fake.steam,
    PLAYBACK_SCRIPT: fileURLToPath(new URL("../../scripts/play-in-cs2.mjs", import.meta.url)),
    DISPLAY: display,
  };
  // The bucket must let this origin PUT parts from the browser.
  const init = spawnSync(bin, ["storage-init"], { env, encoding: "utf8" });
  if (init.status !== 0) throw new Error(`storage-init failed: ${init.stderr}`);
  const dem = join(scratch, "forged-full-match.dem");
  const forged = spawnSync(forge, ["--full-match", "7", join(demos, "14160.dem"), dem], { encoding: "utf8", timeout: 300_000 });
  if (forged.status !== 0) throw new Error(`forge failed: ${forged.stderr}`);
  const log = openSync(join(scratch, "korvane.log"), "a");
  // From the repository's root, as scripts/run starts it: the practice script
  // is found there (scripts/practice-session.mjs).
  const child = spawn(bin, [], { env, cwd: fileURLToPath(new URL("../..", import.meta.url)), stdio: ["ignore", log, log] });
  await waitHealthy(origin, child);
  process.env.E2E_BASE_URL = origin;
  process.env.E2E_FORGED_DEM = dem;
  process.env.E2E_SERVICE_LOG = join(scratch, "korvane.log");
  process.env.E2E_FAKE_CS2 = fake.cs2;
  process.env.E2E_FAKE_CONSOLE_LOG = fake.consoleLog;
  process.env.E2E_FAKE_ROOT = fake.root;
  process.env.E2E_WORK_DIR = env.WORK_DIR;
  return async () => {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode !== null ? r(null) : child.once("exit", r)));
    for (const pid of fakeGames(fake.cs2)) process.kill(pid, "SIGKILL");
    xvfb.kill("SIGTERM");
    if (!process.env.E2E_KEEP_SCRATCH) rmSync(scratch, { recursive: true, force: true });
    psql(admin, `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
  };
}
