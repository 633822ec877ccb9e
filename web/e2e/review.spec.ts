// The review as a player reads it after a match: the scoreboard's HS% and
// KAST for one player equal what the kill events say, the final score is
// told team A : team B, the economy names the pistol rounds, and the heatmap
// (on the review and as the replay's layer) marks a player's deaths where
// they fell. A demo without a decided round gets an empty state instead.
import { expect, test, type Locator, type Page } from "@playwright/test";
import { join } from "node:path";
import { newEmail, signUp, url, waitStatus } from "./helpers";

test.describe.configure({ mode: "serial" });

let page: Page;
test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});
test.afterAll(async () => {
  await page.context().close();
});

interface Ev { id: string; kind: string; ms: number; actor?: string; target?: string; side?: string; targetSide?: string; headshot?: boolean; assister?: string; position?: { x: number; y: number } }
interface Round { number: number; start: number; live: number; end: number; ct: number; t: number; winner?: string; resolvedAt?: number; economy?: { ct: { players: string[]; buy: string }; t: { players: string[]; buy: string } } }
interface Match { players: { id: string; side: string }[]; rounds: Round[] }

// The player the checks follow: a human who plays every round.
const PLAYER = "76561198000001000";
const TRADE_MS = 2200;

let demoId = "";
let match: Match;
const events = new Map<number, Ev[]>(); // decided rounds' events inside their live window

function liveWindow(r: Round): [number, number] {
  const from = Math.max(r.start, r.live);
  const to = r.resolvedAt && r.resolvedAt >= from && r.resolvedAt <= r.end ? r.resolvedAt : r.end;
  return [from, to];
}
const hostile = (e: Ev) => !!e.actor && !!e.target && e.actor !== e.target && !!e.side && !!e.targetSide && e.side !== e.targetSide;

async function signUpAndUpload(p: Page, file: string, name: string): Promise<string> {
  await signUp(p, newEmail("review"));
  await p.goto(url("/library"));
  await p.getByTestId("demo-file").setInputFiles(file);
  await waitStatus(p, name, "ready");
  return (await p.locator("[data-testid=demo-row]", { hasText: name }).getAttribute("data-id"))!;
}

// The pixel of a canvas at CSS point (x, y), in the canvas's device pixels.
async function pixel(canvas: Locator, x: number, y: number): Promise<number[]> {
  return canvas.evaluate(
    (c: HTMLCanvasElement, [sx, sy]) => {
      const scale = c.width / c.getBoundingClientRect().width;
      return [...c.getContext("2d")!.getImageData(Math.round(sx * scale), Math.round(sy * scale), 1, 1).data];
    },
    [x, y],
  );
}

async function projectionOf(canvas: Locator): Promise<{ ox: number; oy: number; k: number }> {
  await expect(canvas).toHaveAttribute("data-done", "1", { timeout: 60_000 });
  return JSON.parse((await canvas.getAttribute("data-proj"))!);
}

// The player's deaths in the live windows, where the kill events put them.
function deaths(player: string): { x: number; y: number }[] {
  const out: { x: number; y: number }[] = [];
  for (const list of events.values()) for (const e of list) if (e.kind === "kill" && e.target === player && e.targetSide && e.position) out.push(e.position);
  return out;
}

// A point of the canvas at least `gap` pixels from every given point.
function clearSpot(points: [number, number][], size: number, gap: number): [number, number] {
  let best: [number, number] = [size / 2, size / 2];
  let bestD = -1;
  for (let x = 10; x < size - 10; x += 15) {
    for (let y = 10; y < size - 10; y += 15) {
      const d = Math.min(...points.map(([px, py]) => Math.hypot(px - x, py - y)));
      if (d > bestD) (bestD = d), (best = [x, y]);
    }
  }
  expect(bestD).toBeGreaterThan(gap);
  return best;
}

test("the forged match is uploaded and its events read", async () => {
  demoId = await signUpAndUpload(page, process.env.E2E_FORGED_DEM!, "forged-full-match.dem");
  match = (await (await page.request.get(url(`/api/demos/${demoId}/match`))).json()) as Match;
  for (const r of match.rounds) {
    if (r.winner !== "CT" && r.winner !== "T") continue;
    const [from, to] = liveWindow(r);
    const all = (await (await page.request.get(url(`/api/demos/${demoId}/rounds/${r.number}?eventsOnly=1`))).json()) as Ev[];
    events.set(r.number, all.filter((e) => e.ms >= from && e.ms <= to));
  }
  // Seed 7 is won 13:8: every one of its 21 rounds is decided.
  expect(events.size).toBe(21);
});

test("the scoreboard's HS% and KAST for a player equal what the kill events say", async () => {
  // From the events: kills and headshot kills of enemies; a KAST round has a
  // kill, an assist, survival, or a death whose killer a teammate killed
  // within 2.2 s with no kill of the killer's in between.
  let kills = 0;
  let headshots = 0;
  let kast = 0;
  for (const list of events.values()) {
    const kill = list.filter((e) => e.kind === "kill");
    const mine = kill.filter((e) => hostile(e) && e.actor === PLAYER);
    kills += mine.length;
    headshots += mine.filter((e) => e.headshot).length;
    const assisted = kill.some((e) => hostile(e) && e.assister === PLAYER && e.actor !== PLAYER);
    const death = kill.find((e) => e.target === PLAYER);
    let traded = false;
    if (death && hostile(death)) {
      const killer = death.actor!;
      const revenge = kill.find((e) => hostile(e) && e.target === killer && e.side === death.targetSide && e.ms >= death.ms);
      const between = kill.filter((e) => hostile(e) && e.actor === killer && e.ms >= death.ms && revenge && e.ms <= revenge.ms && Number(e.id) > Number(death.id) && Number(e.id) < Number(revenge.id));
      traded = !!revenge && revenge.ms - death.ms <= TRADE_MS && between.length === 0;
    }
    if (mine.length > 0 || assisted || !death || traded) kast++;
  }
  expect(kills).toBeGreaterThan(0);
  await page.goto(url(`/review/${demoId}`));
  await expect(page.getByTestId("review-status")).toContainText("复盘建议已是最新");
  const row = page.locator(`[data-testid=scoreboard] tr[data-player="${PLAYER}"]`);
  await expect(row.locator("td[data-col=hs]")).toHaveText(`${Math.round((headshots * 100) / kills)}%`);
  await expect(row.locator("td[data-col=kast]")).toHaveText(`${Math.round((kast * 100) / events.size)}%`);
  await expect(row.locator("td[data-col=k]")).toHaveText(String(kills));
  // Every column says what it means.
  const header = page.locator("[data-testid=scoreboard]").first().locator("th[data-col=kast]");
  await expect(header).toHaveAttribute("title", /KAST|补枪|存活/);
  expect(await page.locator("table.versus th[title], [data-testid=scoreboard] th[title]").count()).toBeGreaterThan(10);
});

test("the final score is told team A : team B across halftime, and the economy names the pistol rounds", async () => {
  const teamA = new Set(match.players.filter((p) => p.side === "CT").map((p) => p.id));
  const last = match.rounds[match.rounds.length - 1];
  const aOnCt = last.economy!.ct.players.filter((id) => teamA.has(id)).length > last.economy!.t.players.filter((id) => teamA.has(id)).length;
  const score = aOnCt ? [last.ct, last.t] : [last.t, last.ct];
  await expect(page.getByTestId("final-score")).toContainText(`${score[0]} : ${score[1]}`);
  const economy = page.getByTestId("economy-table");
  for (const n of [1, 13]) await expect(economy.locator(`td[data-round="${n}"]`).first()).toHaveText("手枪局");
  await expect(economy.locator(`td[data-round="2"]`).first()).not.toHaveText("手枪局");
  await expect(page.getByTestId("economy-chart")).toBeVisible();
  // Things to work on link to their moments in the replay.
  const moment = page.getByTestId("work-on-moment").first();
  await expect(moment).toHaveAttribute("href", new RegExp(`/replay/${demoId}\\?round=\\d+`));
});

test("the review's heatmap marks the player's deaths where they fell", async () => {
  const canvas = page.getByTestId("heat-canvas");
  await canvas.scrollIntoViewIfNeeded();
  // Everyone's positions first: the heat covers the played area.
  const proj0 = await projectionOf(canvas);
  expect(Number(await canvas.getAttribute("data-count"))).toBeGreaterThan(1000);
  expect(proj0.k).toBeGreaterThan(0);
  await page.getByLabel("热力图内容").first().selectOption("death");
  await page.getByLabel("热力图玩家").first().selectOption(PLAYER);
  const fell = deaths(PLAYER);
  expect(fell.length).toBeGreaterThan(0);
  await expect(canvas).toHaveAttribute("data-count", String(fell.length));
  const proj = await projectionOf(canvas);
  const at = fell.map((p): [number, number] => [(p.x - proj.ox) * proj.k, (proj.oy - p.y) * proj.k]);
  for (const [x, y] of at) {
    const [r, g, b] = await pixel(canvas, x, y);
    expect([r, g, b].every((v) => v > 200), `white death mark at ${x},${y}: ${r},${g},${b}`).toBe(true);
  }
  const size = (await canvas.boundingBox())!.width;
  const [fx, fy] = clearSpot(at, size, 30);
  const [r, g, b] = await pixel(canvas, fx, fy);
  expect(Math.max(r, g, b), `no heat far from the deaths (${fx},${fy}): ${r},${g},${b}`).toBeLessThan(120);
});

test("the replay's heat layer draws the same deaths in the replay's projection", async () => {
  await page.goto(url(`/replay/${demoId}`));
  await page.waitForFunction(() => window.__replay && !window.__replay.loading);
  await page.getByTestId("heat-toggle").click();
  await page.getByLabel("热力图内容").selectOption("death");
  await page.getByLabel("热力图玩家").selectOption(PLAYER);
  const layer = page.getByTestId("heat-layer");
  const fell = deaths(PLAYER);
  await expect(layer).toHaveAttribute("data-count", String(fell.length), { timeout: 60_000 });
  const proj = await projectionOf(layer);
  const box = (await layer.boundingBox())!;
  const at = fell
    .map((p): [number, number] => [(p.x - proj.ox) * proj.k, (proj.oy - p.y) * proj.k])
    .filter(([x, y]) => x > 4 && y > 4 && x < box.width - 4 && y < box.height - 4);
  expect(at.length).toBeGreaterThan(0);
  for (const [x, y] of at) {
    const [r, g, b, a] = await pixel(layer, x, y);
    expect(a > 200 && [r, g, b].every((v) => v > 200), `mark at ${x},${y}: ${r},${g},${b},${a}`).toBe(true);
  }
  const [fx, fy] = clearSpot(at, Math.min(box.width, box.height), 30);
  expect((await pixel(layer, fx, fy))[3]).toBe(0);
});

test("a demo without a decided round shows an empty state instead of rows of zeros", async () => {
  // One demo per account here: the match makes room for the short recording.
  const gone = await page.request.delete(url(`/api/demos/${demoId}`), { headers: { "X-Demo-Request": "1" } });
  expect(gone.ok()).toBe(true);
  await page.goto(url("/library"));
  await page.getByTestId("demo-file").setInputFiles(join(process.env.KORVANE_DEMOS_DIR!, "14065.dem"));
  await waitStatus(page, "14065.dem", "ready");
  const id = (await page.locator("[data-testid=demo-row]", { hasText: "14065.dem" }).getAttribute("data-id"))!;
  await page.goto(url(`/review/${id}`));
  await expect(page.getByTestId("review-status")).toContainText("复盘建议已是最新");
  await expect(page.getByTestId("review-empty")).toContainText("没有可以评分的回合");
  await expect(page.getByTestId("scoreboard")).toHaveCount(0);
  await expect(page.getByText("没有符合条件的建议")).toHaveCount(0);
});
