// Practising a grenade in CS2 from the /nades page, as a player on their own
// PC does: a map that is not prepared is refused; the practice session starts
// and the page follows it from "starting" to ready; a line-up from the catalog
// is thrown by the game (the page shows the step running and its result); the
// view is restored; a take is recorded, previewed, published as the map's
// tutorial and discarded; the player quits the game and nothing is left.
// The game is the fake one of tests/fakegame driven by the real practice
// script; the take is FFmpeg's capture of the virtual display.
import { expect, test, type Page } from "@playwright/test";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fakeGames, setStartDelay } from "./fake-game";
import { LINEUP } from "./global-setup";
import { newEmail, signUp, url } from "./helpers";

test.describe.configure({ mode: "serial" });
test.skip(!process.env.E2E_FAKE_ROOT, "needs the fake game the global setup installs");

let page: Page;
test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});
test.afterAll(async () => {
  setStartDelay(process.env.E2E_FAKE_ROOT!, 0);
  for (const pid of fakeGames(process.env.E2E_FAKE_CS2!)) process.kill(pid, "SIGKILL");
  await page.context().close();
});

const games = () => fakeGames(process.env.E2E_FAKE_CS2!);
const gameLog = () => {
  try {
    return readFileSync(process.env.E2E_FAKE_CONSOLE_LOG!, "utf8");
  } catch {
    return "";
  }
};
const panel = () => page.getByTestId("practice");
const phase = () => panel().getByTestId("practice-phase");
const takePhase = () => panel().getByTestId("take-phase");

// Records every state the panel shows from now on (the progress line and
// whether the named button could be pressed), so a step that runs only
// briefly is still seen.
async function watchPanel(button: string) {
  await page.evaluate((name) => {
    const seen: { progress: string; enabled: boolean }[] = [];
    (window as unknown as { __seen: typeof seen }).__seen = seen;
    const root = document.querySelector("[data-testid=practice]")!;
    const note = () => {
      const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === name);
      seen.push({ progress: root.querySelector("[data-testid=practice-progress]")?.textContent ?? "", enabled: !!b && !b.disabled });
    };
    new MutationObserver(note).observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
  }, button);
}
const seenStates = () => page.evaluate(() => (window as unknown as { __seen: { progress: string; enabled: boolean }[] }).__seen);

// The API's own view of the slots, as the page's origin asks it.
const getJSON = (path: string) => page.evaluate(async (p) => (await fetch(p)).json(), path);

test("a map without the practice entry is refused with the service's words", async () => {
  await signUp(page, newEmail("practice"));
  await page.goto(url("/nades?map=de_mirage"));
  await expect(phase()).toHaveText("未开始跑图 · 此地图尚未安装跑图配置");
  await panel().getByRole("button", { name: "在游戏中打开 de_mirage" }).click();
  await expect(panel().getByRole("alert")).toHaveText("此地图尚未安装跑图配置入口");
  expect(games()).toHaveLength(0);
});

test("practice starts and the page follows the game from starting to ready", async () => {
  // The game takes a few seconds to come up, as the real one does.
  setStartDelay(process.env.E2E_FAKE_ROOT!, 4);
  await page.getByTestId("nades-map").selectOption("de_dust2");
  const start = panel().getByRole("button", { name: "在游戏中打开 de_dust2" });
  await start.click();
  await expect(phase()).toHaveAttribute("data-phase", "starting");
  await expect(phase()).toHaveText("跑图中：de_dust2 · 游戏启动中，正在加载地图…");
  await expect(panel().getByRole("alert")).toHaveText("已开始跑图，请等待游戏加载地图");
  // A second start is not offered while this one runs, nor a view reset yet.
  await expect(start).toBeDisabled();
  await expect(panel().getByRole("button", { name: "恢复视角" })).toBeDisabled();

  await expect(phase()).toHaveAttribute("data-phase", "ready", { timeout: 30_000 });
  await expect(phase()).toHaveText("跑图中：de_dust2 · 已就绪，可以投掷");
  setStartDelay(process.env.E2E_FAKE_ROOT!, 0);
  expect(games()).toHaveLength(1);
  // The practice script started the game through HLAE with the practice options.
  expect(gameLog()).toMatch(/Command line: .*-insecure.*\+map de_dust2/);
});

test("a line-up from the catalog is thrown by the game", async () => {
  await panel().getByLabel("点位来源").selectOption("official");
  const lineup = panel().getByTestId("lineup");
  await expect(lineup).toHaveValue(LINEUP.id);
  await expect(lineup.locator("option:checked")).toHaveText(`烟雾弹 · ${LINEUP.setup}`);
  await expect(panel()).toContainText(`瞄点：${LINEUP.aim}`);
  // This PC cannot bring a window to the front; the game window stays visible.
  await panel().getByLabel("不切换游戏窗口").check();

  const before = gameLog().length;
  await watchPanel("实机投掷");
  await panel().getByRole("button", { name: "实机投掷" }).click();
  await expect(panel().getByRole("alert")).toHaveText("道具已出手", { timeout: 60_000 });
  // While it ran the page said so and held the button.
  const running = (await seenStates()).filter((s) => s.progress.startsWith("正在示范投掷"));
  expect(running.length).toBeGreaterThan(0);
  expect(running.every((s) => !s.enabled)).toBe(true);
  await expect(panel().getByTestId("practice-progress")).toHaveCount(0);
  await expect(panel().getByRole("button", { name: "实机投掷" })).toBeEnabled();

  // The game stood on the spot (two units up), looked along the line-up and threw a smoke.
  const log = gameLog().slice(before);
  expect(log).toContain("setpos_exact -320.50000 -812.25000 -116.00000;setang_exact -12.50000 86.00000 0.00000");
  expect(log).toMatch(/sv_throw_smokegrenade /);
});

test("the view is restored", async () => {
  await panel().getByRole("button", { name: "恢复视角" }).click();
  await expect(panel().getByRole("alert")).toHaveText("视角已恢复", { timeout: 20_000 });
});

const TITLE = "T 出生点烟封 B 门";

test("a take is recorded, previewed and published as the map's tutorial", async () => {
  await expect(takePhase()).toHaveText("没有教学录像");
  await panel().getByRole("button", { name: "开始录制" }).click();
  await expect(takePhase()).toHaveText("录制中", { timeout: 60_000 });
  await page.waitForTimeout(1500);
  await panel().getByRole("button", { name: "停止录制" }).click();
  await expect(takePhase()).toHaveText("录像已就绪", { timeout: 30_000 });

  const preview = panel().getByLabel("录像预览");
  await expect.poll(() => preview.evaluate((v: HTMLVideoElement) => v.duration), { timeout: 20_000 }).toBeGreaterThan(0.5);
  expect(await preview.evaluate((v: HTMLVideoElement) => [v.videoWidth, v.videoHeight])).toEqual([1280, 720]);

  const form = page.getByTestId("publish-form");
  await form.getByLabel("发布本机录制的教学录像").check();
  await expect(form.getByTestId("tutorial-file")).toHaveCount(0);
  await form.getByLabel("道具").selectOption("smoke");
  await form.getByLabel("标题").fill(TITLE);
  await form.getByLabel("落点").fill("B 门");
  await form.getByLabel("说明").fill(`${LINEUP.setup}，${LINEUP.aim}。`);
  await form.getByRole("button", { name: "发布" }).click();
  await expect(form.getByRole("alert")).toHaveText("教学已发布");

  const card = page.getByTestId("tutorial").filter({ hasText: TITLE });
  await expect(card).toHaveCount(1);
  await expect(card).toContainText("烟雾弹 · 落点：B 门");
  await expect.poll(() => card.locator("video").evaluate((v: HTMLVideoElement) => v.duration), { timeout: 20_000 }).toBeGreaterThan(0.5);
  // Listed for its map, also after a reload, and the take stays until discarded.
  await page.reload();
  await expect(page.getByTestId("tutorial").filter({ hasText: TITLE })).toHaveCount(1);
  await expect(takePhase()).toHaveText("录像已就绪");
});

test("the take is discarded", async () => {
  await panel().getByRole("button", { name: "丢弃录像" }).click();
  await expect(panel().getByRole("alert")).toHaveText("录像已丢弃");
  await expect(takePhase()).toHaveText("没有教学录像");
  // The published tutorial stays.
  await expect(page.getByTestId("tutorial").filter({ hasText: TITLE })).toHaveCount(1);
});

test("quitting the game ends the session and leaves nothing behind", async () => {
  const pids = games();
  expect(pids).toHaveLength(1);
  process.kill(pids[0], "SIGTERM");
  await expect(phase()).toHaveText("未开始跑图", { timeout: 30_000 });
  await expect.poll(() => games().length).toBe(0);

  const practice = await getJSON("/api/practice");
  expect(practice.active).toBeUndefined();
  expect(practice.phase).toBeUndefined();
  expect((await getJSON("/api/practice/recording")).phase).toBe("");
  // The practice script went with the game and took its work folder along;
  // no take file is left.
  const work = process.env.E2E_WORK_DIR!;
  await expect.poll(() => readdirSync(work).filter((n) => n.startsWith("practice-engine-")), { timeout: 20_000 }).toEqual([]);
  const takes = join(work, "tutorial-capture");
  expect(existsSync(takes) ? readdirSync(takes) : []).toEqual([]);
});
