// A second korvane for the map tests, with a map folder of their own (the
// shared service's folder holds a made-up radar other tests rely on): its own
// database and bucket, started as the global setup starts the first.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { openSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export interface Service {
  origin: string;
  log: string;
  stop(): Promise<void>;
}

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

export async function startService(scratch: string, extra: Record<string, string>): Promise<Service> {
  const bin = process.env.KORVANE_BIN!;
  const admin = process.env.KORVANE_TEST_PG_ADMIN_URL!;
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const db = `t_maps_${port}_${Date.now().toString(36)}`;
  psql(admin, `CREATE DATABASE ${db}`);
  const dbUrl = new URL(admin);
  dbUrl.pathname = "/" + db;
  const env: Record<string, string | undefined> = {
    ...process.env,
    DATABASE_URL: dbUrl.toString(),
    APP_MODE: "local",
    LISTEN_ADDR: `127.0.0.1:${port}`,
    COOKIE_SECURE: "false",
    PUBLIC_SITE_URL: origin,
    DIST_DIR: fileURLToPath(new URL("../dist", import.meta.url)),
    WORK_DIR: join(scratch, "work"),
    DATA_DIR: join(scratch, "data"),
    S3_BUCKET: `korvane-maps-${port}-${Date.now().toString(36)}`,
    ...extra,
  };
  for (const k of ["LOCAL_MAPS_DIR", "CS2_BIN", "HLAE_BIN", "STEAM_BIN", "LOCAL_CS2_PLAYBACK"]) if (!(k in extra)) delete env[k];
  const init = spawnSync(bin, ["storage-init"], { env, encoding: "utf8" });
  if (init.status !== 0) throw new Error(`storage-init failed: ${init.stderr}`);
  const log = join(scratch, "korvane-maps.log");
  const child: ChildProcess = spawn(bin, [], {
    env,
    cwd: fileURLToPath(new URL("../..", import.meta.url)),
    stdio: ["ignore", openSync(log, "a"), openSync(log, "a")],
  });
  const until = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`korvane exited with ${child.exitCode}`);
    try {
      if ((await fetch(origin + "/api/ready")).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > until) throw new Error("korvane did not become ready in 60 s");
    await new Promise((r) => setTimeout(r, 250));
  }
  return {
    origin,
    log,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r(null) : child.once("exit", r)));
      psql(admin, `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
    },
  };
}
