// A player's own installation without any S3 store: korvane keeps its
// objects in a folder and signs its own upload and download URLs. The main
// road through the page on that store: sign up, upload the full match in
// parts, parse to ready, replay, download a tactical export, delete the
// demo — and nothing of it is left in the folder.
import { expect, test, type Page } from "@playwright/test";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, openSync, readdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { newEmail, PASSWORD, waitStatus } from "./helpers";

test.describe.configure({ mode: "serial" });

let child: ChildProcess | undefined;
let scratch = "";
let base = "";
let db = "";
let page: Page;
let demoId = "";
const admin = process.env.KORVANE_TEST_PG_ADMIN_URL ?? "";
const objects = () => join(scratch, "data", "objects");

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => (a && typeof a === "object" ? ok(a.port) : fail(new Error("no port"))));
    });
  });
}

function psql(sql: string) {
  const r = spawnSync("psql", [admin, "-v", "ON_ERROR_STOP=1", "-qc", sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`psql: ${sql}: ${r.stderr}`);
}

// Every file under the folder store's root besides its own bookkeeping.
function storedFiles(dir = objects()): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (relative(objects(), path).startsWith(".korvane")) continue;
    if (statSync(path).isDirectory()) out.push(...storedFiles(path));
    else out.push(relative(objects(), path));
  }
  return out;
}

test.beforeAll(async ({ browser }) => {
  test.skip(!admin || !process.env.KORVANE_BIN || !process.env.E2E_FORGED_DEM, "needs the service set up by global-setup");
  scratch = mkdtempSync(join(tmpdir(), "korvane-folder-web-"));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  db = `t_webf_${port}_${Date.now().toString(36)}`;
  psql(`CREATE DATABASE ${db}`);
  const dbUrl = new URL(admin);
  dbUrl.pathname = "/" + db;
  const env: Record<string, string | undefined> = {
    ...process.env,
    DATABASE_URL: dbUrl.toString(),
    APP_MODE: "local",
    LISTEN_ADDR: `127.0.0.1:${port}`,
    COOKIE_SECURE: "false",
    PUBLIC_SITE_URL: base,
    DIST_DIR: fileURLToPath(new URL("../dist", import.meta.url)),
    WORK_DIR: join(scratch, "work"),
    DATA_DIR: join(scratch, "data"),
  };
  // No S3 store named: the local edition keeps its objects in DATA_DIR/objects.
  for (const name of ["S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_BUCKET", "STORAGE_PROVIDER", "STORAGE_DIR"]) {
    delete env[name];
  }
  const log = openSync(join(scratch, "korvane.log"), "a");
  child = spawn(process.env.KORVANE_BIN!, [], { env, cwd: fileURLToPath(new URL("../..", import.meta.url)), stdio: ["ignore", log, log] });
  const until = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`korvane exited with ${child.exitCode}`);
    try {
      if ((await fetch(base + "/api/ready")).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > until) throw new Error("korvane did not become ready in 60 s");
    await new Promise((r) => setTimeout(r, 250));
  }
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});

test.afterAll(async () => {
  if (page) await page.context().close();
  if (child && child.exitCode === null) {
    child.kill("SIGTERM");
    await new Promise((r) => child!.once("exit", r));
  }
  if (db) psql(`DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
  if (scratch && !process.env.E2E_KEEP_SCRATCH) rmSync(scratch, { recursive: true, force: true });
});

test("the full match uploads in parts to the folder store through the page and parses to ready", async () => {
  expect(existsSync(join(objects(), ".korvane"))).toBe(true);
  const puts: string[] = [];
  page.on("request", (r) => {
    if (r.method() === "PUT") puts.push(r.url());
  });
  // Signed up on this service (the helpers' signUp goes to the suite's own).
  await page.goto(base + "/");
  await page.getByRole("button", { name: "注册", exact: true }).click();
  await page.getByLabel("邮箱").fill(newEmail("folder"));
  await page.getByLabel("密码").fill(PASSWORD);
  await page.getByRole("button", { name: "注册并登录" }).click();
  await expect(page.getByRole("button", { name: "退出" })).toBeVisible();
  await page.getByRole("navigation").getByRole("link", { name: "Demo 库" }).click();
  await page.getByTestId("demo-file").setInputFiles(process.env.E2E_FORGED_DEM!);
  await expect(page.getByTestId("upload-row").first()).toContainText("上传完成", { timeout: 120_000 });
  // Every part went to the service's own signed route, none elsewhere.
  expect(puts.length).toBeGreaterThan(1);
  for (const u of puts) expect(u.startsWith(base + "/api/objects?"), u).toBe(true);

  const row = page.locator("[data-testid=demo-row]", { hasText: "forged-full-match.dem" });
  demoId = (await row.getAttribute("data-id"))!;
  await waitStatus(page, "forged-full-match.dem", "ready");
  expect(storedFiles().some((f) => f.endsWith("original.dem~"))).toBe(true);
});

test("the replay opens and draws the round", async () => {
  await page.goto(base + `/replay/${demoId}?round=2`);
  await page.waitForFunction(() => window.__replay && !window.__replay.loading && (window.__scene?.count ?? 0) > 0);
});

test("a tactical export renders and its video downloads from the folder store", async () => {
  test.setTimeout(300_000);
  const round = await (await page.request.get(base + `/api/demos/${demoId}/rounds/2`)).json();
  const kill = (round.events as { id: string; kind: string; side?: string; targetSide?: string }[]).find(
    (e) => e.kind === "kill" && e.side && e.targetSide && e.side !== e.targetSide,
  )!;
  expect(kill).toBeTruthy();
  const created = await page.request.post(base + `/api/demos/${demoId}/exports`, {
    headers: { "X-Demo-Request": "1", "Content-Type": "application/json" },
    data: { mode: "tactical", view: "global", fps: 30, width: 1280, merged: true, before: 1000, after: 500, killIds: [kill.id] },
  });
  expect(created.status(), await created.text()).toBe(202);
  const { id } = await created.json();
  await expect
    .poll(async () => ((await (await page.request.get(base + "/api/exports")).json()) as { id: string; status: string }[]).find((e) => e.id === id)?.status, {
      timeout: 240_000,
      intervals: [1000],
    })
    .toBe("ready");
  const link = await (await page.request.get(base + `/api/exports/${id}/files/1`)).json();
  expect(link.url.startsWith("/api/objects?")).toBe(true);
  // Downloaded by the page as a player's click would: an attachment of MP4 bytes.
  const download = page.waitForEvent("download");
  await page.evaluate((href) => {
    const a = document.createElement("a");
    a.href = href;
    document.body.appendChild(a);
    a.click();
  }, link.url);
  const file = await download;
  const path = await file.path();
  const bytes = statSync(path!).size;
  expect(bytes).toBeGreaterThan(1000);
  expect(file.suggestedFilename()).toMatch(/\.mp4$/);
  const head = spawnSync("head", ["-c", "12", path!]).stdout.toString("latin1");
  expect(head.slice(4, 8)).toBe("ftyp");
});

test("deleting the demo leaves nothing in the folder but its bookkeeping", async () => {
  await page.goto(base + "/library");
  const row = page.locator(`[data-testid=demo-row][data-id='${demoId}']`);
  await row.getByRole("button", { name: "删除" }).click();
  await row.getByRole("button", { name: "确认删除" }).click();
  await expect(row).toHaveCount(0);
  await expect.poll(() => storedFiles(), { timeout: 60_000 }).toEqual([]);
});
