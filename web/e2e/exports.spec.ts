// Exports and what the replay tells at a glance, as a player meets them: tick
// clips on the highlights page and turn them into a tactical video, follow its
// progress and download it; export a review finding's moment; import a CFG and
// use it for an in-game recording; read the side panel, the round clock and
// the bomb timer; and use the replay on a phone.
import { expect, test, type Page } from "@playwright/test";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newEmail, signUp, url, waitStatus } from "./helpers";

test.describe.configure({ mode: "serial" });

let page: Page;
let demoId = "";
const errors: string[] = [];

interface Ev { id: string; kind: string; round: number; ms: number; tick: number; actor?: string; target?: string; position?: { x: number; y: number } }
interface St { id: string; side: string; alive: boolean; hp: number; money?: number; armor?: number; helmet?: boolean; kit?: boolean }
interface Fr { ms: number; tick: number; players: St[] }
interface Rd { number: number; start: number; live: number; end: number; resolvedAt?: number; frames: Fr[]; events: Ev[]; economy?: { ct: { buy: string }; t: { buy: string } } }
interface Job { id: string; status: string; progress: number; clips: { start: number; end: number; killIds: string[]; perspective?: string }[]; spec: { mode: string; recording?: Record<string, unknown>; viewConfig?: { name: string; commands: string[] }; selections?: { id: string; perspective: string }[] } }

const api = async <T,>(path: string): Promise<T> => (await (await page.request.get(url(path))).json()) as T;

test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "zh-CN", acceptDownloads: true })).newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  await signUp(page, newEmail("exports"));
  await page.goto(url("/library"));
  await page.getByTestId("demo-file").setInputFiles(process.env.E2E_FORGED_DEM!);
  const row = page.locator("[data-testid=demo-row]", { hasText: "forged-full-match.dem" });
  await expect(row).toHaveCount(1, { timeout: 120_000 });
  await waitStatus(page, "forged-full-match.dem", "ready");
  demoId = (await row.getAttribute("data-id"))!;
});
test.afterAll(async () => {
  await page.context().close();
});

test("ticked highlights become a tactical video: plan, progress, download, and an MP4 that ffprobe reads", async () => {
  await page.goto(url(`/highlights/${demoId}`));
  await expect(page).toHaveTitle(/^高光 · Korvane$/);
  const items = page.getByTestId("highlight");
  await items.nth(0).getByLabel("选择片段").check();
  await items.nth(1).getByLabel("选择片段").check();
  await expect(page.getByTestId("selection")).toContainText("已选 2 个片段");
  await page.getByTestId("export-selection").click();
  await expect(page).toHaveURL(new RegExp(`/exports/${demoId}\\?source=highlights`));

  // The plan before sending: clips and their total length, as the service plans them.
  const summary = page.getByTestId("plan-summary");
  await expect(summary).toContainText("个片段");
  const planned = Number((await summary.textContent())!.match(/(\d+) 个片段/)![1]);
  expect(planned).toBeGreaterThanOrEqual(1);
  await page.getByTestId("export-send").click();
  const row = page.getByTestId("export-row").first();
  await expect(row).toBeVisible();
  const exportId = (await row.getAttribute("data-id"))!;
  await expect(page.getByTestId("export-quota")).toContainText(/进行中的导出 \d+ \//);

  // Follow the progress bar until the video is ready.
  const seen = new Set<number>();
  const until = Date.now() + 240_000;
  while (Date.now() < until) {
    const status = await row.getAttribute("data-status");
    const v = await row.getByRole("progressbar").getAttribute("aria-valuenow").catch(() => null);
    if (v !== null) seen.add(Number(v));
    if (status === "ready" || status === "failed") break;
    await page.waitForTimeout(250);
  }
  await expect(row).toHaveAttribute("data-status", "ready");
  expect([...seen].some((v) => v > 0 && v < 100), `progress seen: ${[...seen].join(",")}`).toBe(true);

  const job = (await api<Job[]>("/api/exports")).find((j) => j.id === exportId)!;
  expect(job.clips.length).toBe(planned);
  const lengthS = job.clips.reduce((a, c) => a + (c.end - c.start), 0) / 1000;

  // The preview plays inline; the download is the MP4 itself.
  await row.getByRole("button", { name: "预览" }).click();
  await expect.poll(() => row.getByTestId("export-preview").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThan(0);
  const [download] = await Promise.all([page.waitForEvent("download"), row.getByTestId("export-download").first().click()]);
  expect(download.suggestedFilename()).toBe("forged-full-match-01.mp4");
  const dir = mkdtempSync(join(tmpdir(), "korvane-export-"));
  try {
    const file = join(dir, "video.mp4");
    await download.saveAs(file);
    const probe = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height:format=duration", "-of", "json", file], { encoding: "utf8" });
    expect(probe.status, probe.stderr).toBe(0);
    const info = JSON.parse(probe.stdout) as { streams: { codec_name: string; width: number; height: number }[]; format: { duration: string } };
    expect(info.streams[0]).toMatchObject({ codec_name: "h264", width: 1280, height: 720 });
    expect(Math.abs(Number(info.format.duration) - lengthS)).toBeLessThan(0.6);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  // Deleting asks first.
  await row.getByRole("button", { name: "删除" }).click();
  await row.getByRole("button", { name: "确认删除" }).click();
  await expect(page.locator(`[data-testid=export-row][data-id='${exportId}']`)).toHaveCount(0);
});

test("a review finding's moment is exported from the kill it rests on, and can be cancelled", async () => {
  const findings = await api<{ advice: { id: string; player: string; eventIds: string[]; title: string }[]; highlights: { kills: Ev[] }[] }>(`/api/demos/${demoId}/findings`);
  const kills = new Map(findings.highlights.flatMap((h) => h.kills.map((k) => [k.id, k] as const)));
  const finding = findings.advice.find((a) => a.eventIds.some((id) => kills.has(id)))!;
  expect(finding).toBeTruthy();
  const kill = kills.get(finding.eventIds.find((id) => kills.has(id))!)!;

  await page.goto(url(`/exports/${demoId}?source=finding&finding=${finding.id}`));
  await expect(page.getByTestId("export-finding")).toHaveValue(finding.id);
  await expect(page.getByTestId("plan-summary")).toContainText("1 个片段");
  await page.getByTestId("export-send").click();
  await expect(page.getByText("已加入导出队列")).toBeVisible();
  const jobs = await api<Job[]>("/api/exports");
  const job = jobs[0];
  expect(job.clips[0].killIds).toContain(kill.id);
  const perspective = kill.target === finding.player && kill.actor !== finding.player ? "victim" : "killer";
  expect(job.spec.selections).toEqual([{ id: kill.id, perspective }]);

  const row = page.locator(`[data-testid=export-row][data-id='${job.id}']`);
  await row.getByRole("button", { name: "取消导出" }).click();
  await expect(row).toHaveAttribute("data-status", "cancelled");
});

test("an imported CFG shows what it kept and dropped, is renamed, and goes with an in-game export", async () => {
  await page.goto(url(`/exports/${demoId}?source=rounds&round=2`));
  const cfg = page.getByTestId("view-configs");
  await cfg.getByTestId("cfg-file").setInputFiles({
    name: "pro.cfg",
    mimeType: "text/plain",
    buffer: Buffer.from('viewmodel_fov "68"\nbind mouse1 +attack\ncl_crosshairgap -1.50; cl_crosshairsize 2 // small\nviewmodel_fov 70\n'),
  });
  await cfg.getByRole("button", { name: "导入" }).click();
  await expect(cfg.getByTestId("cfg-result")).toContainText("保留 3 条命令，忽略 2 条语句");
  await expect(cfg.getByTestId("cfg-kept").locator("li")).toHaveText(["viewmodel_fov 68", "cl_crosshairgap -1.5", "cl_crosshairsize 2"]);
  await expect(cfg.getByTestId("cfg-dropped").locator("li")).toHaveText(["bind mouse1 +attack", "viewmodel_fov 70"]);
  const item = cfg.getByTestId("cfg-row").first();
  await item.getByRole("button", { name: "重命名" }).click();
  await item.getByLabel("新名称").fill("比赛用");
  await item.getByRole("button", { name: "保存" }).click();
  await expect(cfg.getByTestId("cfg-row").first()).toContainText("比赛用");
  await expect(cfg.getByTestId("cfg-row").first()).toContainText("默认");

  // The in-game form picks it.
  await page.getByLabel("游戏原画").check();
  const id = (await cfg.getByTestId("cfg-row").first().getAttribute("data-id"))!;
  await page.getByTestId("export-view-config").selectOption(id);
  await page.getByLabel("显示进度条").check();
  await expect(page.getByTestId("plan-summary")).toContainText("个片段");
  await page.getByTestId("export-send").click();
  await expect(page.getByText("已加入导出队列")).toBeVisible();
  const job = (await api<Job[]>("/api/exports"))[0];
  expect(job.spec.mode).toBe("native");
  expect(job.spec.recording).toEqual({ xray: false, progressBar: true, killFeedOnly: false });
  expect(job.spec.viewConfig).toMatchObject({ id, name: "比赛用", commands: ["viewmodel_fov 68", "cl_crosshairgap -1.5", "cl_crosshairsize 2"] });
  await page.locator(`[data-testid=export-row][data-id='${job.id}']`).getByRole("button", { name: "取消导出" }).click();
});

async function openAt(t: number, round: number) {
  await page.goto(url(`/replay/${demoId}?round=${round}&t=${t}`));
  await page.waitForFunction(() => window.__replay && !window.__replay.loading && (window.__scene?.count ?? 0) > 0 && !!window.__replay.status);
}

test("the side panel and the clock: health bars with height, money from the round window, the countdown and the bomb timer", async () => {
  const match = await api<{ rounds: Rd[] }>(`/api/demos/${demoId}/match`);
  // A round with a plant, at the tick 10 s after it.
  let plant: Ev | undefined;
  let round: Rd | undefined;
  for (const r of match.rounds) {
    const data = await api<Rd>(`/api/demos/${demoId}/rounds/${r.number}`);
    plant = data.events.find((e) => e.kind === "c4_planted");
    if (plant && (!data.resolvedAt || data.resolvedAt > plant.ms + 12_000)) {
      round = data;
      break;
    }
  }
  expect(round, "a round with a bomb plant").toBeTruthy();
  const frame = round!.frames.find((f) => f.ms >= plant!.ms + 10_000)!;
  await openAt(frame.ms, round!.number);
  const left = 40_000 - (frame.ms - plant!.ms);
  const want = `0:${String(Math.ceil(left / 1000 - 1e-6)).padStart(2, "0")}`;
  await expect(page.getByTestId("round-clock")).toHaveText(want);
  await expect(page.getByTestId("bomb-timer")).toContainText(`C4 ${want}`);
  await expect(page.getByTestId("bomb-timer")).toContainText(/[AB] 点/);

  // The round time counts down from 1:55 once the freeze time ends.
  const early = round!.frames.find((f) => f.ms >= round!.live + 20_000 && f.ms < plant!.ms)!;
  await openAt(early.ms, round!.number);
  const remain = 115_000 - (early.ms - round!.live);
  await expect(page.getByTestId("round-clock")).toHaveText(`${Math.floor(Math.ceil(remain / 1000 - 1e-6) / 60)}:${String(Math.ceil(remain / 1000 - 1e-6) % 60).padStart(2, "0")}`);

  // Health bars are drawn, as long as the health; money as the round window says.
  for (const p of early.players) {
    const card = page.locator(`.side .pl[data-player='${p.id}']`);
    const bar = card.locator(".hp");
    const box = (await bar.boundingBox())!;
    expect(box.height).toBeGreaterThan(6);
    const fill = (await bar.locator("i").boundingBox())!;
    expect(fill.width / box.width).toBeCloseTo((p.alive ? p.hp : 0) / 100, 1);
    if (p.money !== undefined) await expect(card.getByTestId("money")).toHaveText("$" + p.money.toLocaleString("en-US"));
    if (p.alive && p.armor) await expect(card.locator(".armor")).toHaveText(`${p.helmet ? "甲+盔" : "甲"} ${p.armor}`);
    if (p.alive && p.kit) await expect(card.locator(".kit")).toBeVisible();
  }
  // The round list's economy strip names both sides' buys where the rounds carry them.
  const buyText: Record<string, string> = { pistol: "手枪局", eco: "经济局", force: "强起", full: "全起" };
  const eco = match.rounds[0].economy;
  if (eco) await expect(page.locator("[data-round='1'] [data-testid=round-economy]")).toContainText(buyText[eco.ct.buy] ?? eco.ct.buy);
  // The map and the round in the title; team scores in the round list.
  await expect(page).toHaveTitle(new RegExp(`^回放 · Dust II · 第 ${round!.number} 回合 · Korvane$`));
  await expect(page.getByTestId("round-score").first()).toHaveText(/^\d+:\d+$/);
});

test("the grenade page opens on the map the player has demos of and draws their throws on it", async () => {
  await page.goto(url("/nades"));
  await expect(page.getByTestId("nades-map")).toHaveValue("de_dust2");
  await expect(page).toHaveTitle(/^道具教学 · Korvane$/);
  const map = page.getByTestId("throw-map");
  await expect(map).toBeVisible();
  // Smoke throws are drawn in their light grey.
  await expect
    .poll(() =>
      map.evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0xd8) < 6 && Math.abs(d[i + 1] - 0xde) < 6 && Math.abs(d[i + 2] - 0xe6) < 6) n++;
        return n;
      }),
    )
    .toBeGreaterThan(20);
});

test("on a 390 px phone the map stays on screen and the navigation keeps its words", async ({ browser }) => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: "zh-CN", storageState: await page.context().storageState() });
  const phone = await ctx.newPage();
  phone.on("pageerror", (e) => errors.push(e.message));
  await phone.goto(url(`/replay/${demoId}`));
  await phone.waitForFunction(() => window.__replay && !window.__replay.loading);
  const cv = (await phone.getByTestId("replay-canvas").boundingBox())!;
  expect(cv.width).toBeGreaterThan(300);
  expect(cv.height).toBeGreaterThan(250);
  expect(cv.x).toBeGreaterThanOrEqual(0);
  expect(cv.x + cv.width).toBeLessThanOrEqual(391);
  expect(cv.y + 100).toBeLessThan(844);
  for (const link of await phone.getByRole("navigation").getByRole("link").all()) expect((await link.boundingBox())!.height).toBeLessThan(40);
  // Leaving the replay while the window changes size leaves no error behind.
  await phone.setViewportSize({ width: 420, height: 800 });
  await phone.getByRole("navigation").getByRole("link", { name: "Demo 库" }).click();
  await phone.setViewportSize({ width: 390, height: 844 });
  await expect(phone.getByRole("heading", { name: "Demo 库" })).toBeVisible();
  await ctx.close();
  expect(errors).toEqual([]);
});
