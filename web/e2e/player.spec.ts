// What a player does, start to finish: sign up, upload the forged full match
// through the page, watch it parse, replay it, review it, pick highlights, and
// delete it.
import { expect, test, type Page } from "@playwright/test";
import { gzipSync } from "node:zlib";
import { newEmail, signUp, url, waitStatus } from "./helpers";

test.describe.configure({ mode: "serial" });

// One browser page for the whole story, signed in once: the service budgets
// sign-ins per address, and a player does not sign in before every step either.
let page: Page;
test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});
test.afterAll(async () => {
  await page.context().close();
});

const email = newEmail("player");
let demoId = "";

interface FrameState { id: string; side: string; alive: boolean; position?: { x: number; y: number } }
interface Frame { ms: number; players: FrameState[] }
interface RoundData { number: number; start: number; live: number; end: number; frames: Frame[]; effects?: { start: number; end: number }[]; trails: { points: { ms: number }[] }[] }

async function replayState(page: Page) {
  return page.evaluate(() => ({ ...window.__replay!, drawMs: undefined }));
}

async function waitLoaded(page: Page) {
  await page.waitForFunction(() => window.__replay && !window.__replay.loading && (window.__scene?.count ?? 0) > 0);
}

test("sign up, upload the full match with a moving progress bar, and wait until it is ready", async () => {
  await signUp(page, email);
  await page.getByRole("navigation").getByRole("link", { name: "Demo 库" }).click();
  await expect(page).toHaveURL(/\/library$/);

  // Sample the upload's progress bar while it runs.
  const seen = new Set<number>();
  const watch = setInterval(async () => {
    const v = await page.locator("[data-testid=upload-progress]").first().getAttribute("aria-valuenow").catch(() => null);
    if (v !== null) seen.add(Number(v));
  }, 40);
  await page.getByTestId("demo-file").setInputFiles(process.env.E2E_FORGED_DEM!);
  await expect(page.getByTestId("upload-row").first()).toContainText("上传完成", { timeout: 120_000 });
  clearInterval(watch);
  const steps = [...seen].filter((v) => v > 0 && v < 100);
  expect(steps.length, `progress values seen: ${[...seen].sort((a, b) => a - b).join(",")}`).toBeGreaterThan(0);

  const row = page.locator("[data-testid=demo-row]", { hasText: "forged-full-match.dem" });
  demoId = (await row.getAttribute("data-id"))!;
  await waitStatus(page, "forged-full-match.dem", "ready");
  await expect(row).toContainText("已就绪");

  // Usage bars reflect the stored demo.
  await page.goto(url("/"));
  await expect(page.getByRole("progressbar", { name: "Demo 数量" })).toHaveAttribute("aria-valuenow", "100");
});

test("a first load of the library transfers under 300 KB of gzip script and style, without the chart library", async ({}, info) => {
  const sizes: { url: string; raw: number; gzip: number }[] = [];
  const pending: Promise<void>[] = [];
  const fresh = await page.context().browser()!.newContext();
  await fresh.addCookies(await page.context().cookies());
  const p2 = await fresh.newPage();
  p2.on("response", (r) => {
    const type = r.request().resourceType();
    if (type !== "script" && type !== "stylesheet") return;
    pending.push(r.body().then((b) => void sizes.push({ url: r.url(), raw: b.length, gzip: gzipSync(b).length })));
  });
  await p2.goto(url("/library"));
  await expect(p2.getByRole("heading", { name: "Demo 库" })).toBeVisible();
  await p2.waitForLoadState("networkidle");
  await Promise.all(pending);
  const gzip = sizes.reduce((a, s) => a + s.gzip, 0);
  const raw = sizes.reduce((a, s) => a + s.raw, 0);
  console.log("library first load:", JSON.stringify({ files: sizes.length, rawBytes: raw, gzipBytes: gzip }));
  await info.attach("first-load.json", { body: JSON.stringify(sizes, null, 2), contentType: "application/json" });
  expect(sizes.every((s) => new URL(s.url).origin === new URL(url("/")).origin)).toBe(true);
  expect(sizes.some((s) => /charts-/.test(s.url))).toBe(false);
  expect(gzip).toBeLessThan(300 * 1024);
  await fresh.close();
});

test("the replay draws every player where the round window puts them", async () => {
  const round = (await (await page.request.get(url(`/api/demos/${demoId}/rounds/2`))).json()) as RoundData;
  const frame = round.frames.find((f) => f.ms > round.live + 8000 && f.players.filter((p) => p.alive && p.position).length >= 8)!;
  expect(frame).toBeTruthy();
  await page.goto(url(`/replay/${demoId}?round=2&t=${frame.ms}`));
  await waitLoaded(page);
  expect((await replayState(page)).t).toBe(frame.ms);

  const checks = await page.evaluate((f) => {
    const s = window.__scene!;
    const v = window.__view!;
    const cv = document.querySelector<HTMLCanvasElement>("[data-testid=replay-canvas]")!;
    const ctx = cv.getContext("2d")!;
    return f.players
      .filter((p) => p.alive && p.position)
      .map((p) => {
        const i = s.ids.indexOf(p.id);
        const sx = (p.position!.x - v.proj.ox) * v.proj.k;
        const sy = (v.proj.oy - p.position!.y) * v.proj.k;
        const px = ctx.getImageData(Math.round(sx * v.dpr), Math.round(sy * v.dpr), 1, 1).data;
        return { id: p.id, side: p.side, sceneX: s.x[i], sceneY: s.y[i], wantX: p.position!.x, wantY: p.position!.y, rgb: [px[0], px[1], px[2]] };
      });
  }, frame);
  const team = { CT: [90, 162, 255], T: [242, 176, 56] } as Record<string, number[]>;
  let painted = 0;
  for (const c of checks) {
    expect(c.sceneX).toBeCloseTo(c.wantX, 1);
    expect(c.sceneY).toBeCloseTo(c.wantY, 1);
    const want = team[c.side];
    if (c.rgb.every((v, k) => Math.abs(v - want[k]) <= 12)) painted++;
  }
  // Dots may cover each other when players stand together; nearly all must show.
  expect(painted, JSON.stringify(checks.map((c) => c.rgb))).toBeGreaterThanOrEqual(checks.length - 1);
});

test("play, seek by dragging, step frames, change round and follow a player", async () => {
  await page.goto(url(`/replay/${demoId}`));
  await waitLoaded(page);
  const start = (await replayState(page)).t;
  await page.getByTestId("play").click();
  await page.waitForTimeout(1500);
  const played = (await replayState(page)).t - start;
  expect(played).toBeGreaterThan(1000);
  expect(played).toBeLessThan(2500);
  await page.keyboard.press("Space");
  expect((await replayState(page)).playing).toBe(false);

  // Drag the play head along the timeline.
  const match = (await (await page.request.get(url(`/api/demos/${demoId}/match`))).json()) as { rounds: RoundData[] };
  const r1 = match.rounds[0];
  const bar = (await page.getByTestId("timeline").boundingBox())!;
  await page.mouse.move(bar.x + bar.width * 0.1, bar.y + bar.height / 2);
  await page.mouse.down();
  await page.mouse.move(bar.x + bar.width * 0.4, bar.y + bar.height / 2, { steps: 5 });
  await page.mouse.move(bar.x + bar.width * 0.6, bar.y + bar.height / 2, { steps: 5 });
  await page.mouse.up();
  const want = r1.start + 0.6 * (r1.end - r1.start);
  expect(Math.abs((await replayState(page)).t - want)).toBeLessThan((r1.end - r1.start) * 0.01);
  await waitLoaded(page);

  // Frame steps and the speed control.
  const before = (await replayState(page)).t;
  await page.keyboard.press(".");
  await page.keyboard.press(".");
  await page.keyboard.press(",");
  expect((await replayState(page)).t).toBeCloseTo(before + 90, 3);
  await page.getByTestId("speed").selectOption("8");
  await page.keyboard.press("ArrowDown");
  await expect(page.getByTestId("speed")).toHaveValue("4");

  // Another round from the round list.
  await page.locator("[data-round='3']").click();
  await expect.poll(async () => (await replayState(page)).round).toBe(3);
  await waitLoaded(page);
  const r3 = match.rounds[2];
  expect((await replayState(page)).t).toBe(r3.live);

  // Follow a player: the view centres on them.
  const first = page.locator(".side .pl").first();
  await first.click();
  await page.waitForTimeout(200);
  const centred = await page.evaluate(() => {
    const s = window.__scene!;
    const v = window.__view!;
    const i = s.follow;
    return { i, sx: (s.x[i] - v.proj.ox) * v.proj.k - v.width / 2, sy: (v.proj.oy - s.y[i]) * v.proj.k - v.height / 2 };
  });
  expect(centred.i).toBeGreaterThanOrEqual(0);
  expect(Math.abs(centred.sx)).toBeLessThan(2);
  expect(Math.abs(centred.sy)).toBeLessThan(2);
});

test("the replay keeps 60 fps with ten players, trails and effects", async ({}, info) => {
  const match = (await (await page.request.get(url(`/api/demos/${demoId}/match`))).json()) as { rounds: { number: number }[] };
  // The round with the most utility on screen.
  let best = { n: 1, at: 0, score: -1 };
  for (const r of match.rounds.slice(0, 6)) {
    const d = (await (await page.request.get(url(`/api/demos/${demoId}/rounds/${r.number}`))).json()) as RoundData;
    const effects = d.effects ?? [];
    const score = effects.length + d.trails.length;
    if (score > best.score && (effects.length || d.trails.length))
      best = { n: r.number, at: (effects[0]?.start ?? d.trails[0].points[0].ms) - 1000, score };
  }
  await page.goto(url(`/replay/${demoId}?round=${best.n}&t=${best.at}`));
  await waitLoaded(page);
  await page.getByTestId("play").click();
  const deltas = await page.evaluate(
    () =>
      new Promise<number[]>((done) => {
        const d: number[] = [];
        let last = 0;
        const f = (ts: number) => {
          if (last) d.push(ts - last);
          last = ts;
          if (d.length < 300) requestAnimationFrame(f);
          else done(d);
        };
        requestAnimationFrame(f);
      }),
  );
  const scene = await page.evaluate(() => ({ players: window.__scene!.count, trails: window.__scene!.trails.length, effects: window.__scene!.effects.length }));
  const drawMs = await page.evaluate(() => window.__replay!.drawMs.slice(-300));
  const sorted = (a: number[]) => [...a].sort((x, y) => x - y);
  const q = (a: number[], p: number) => sorted(a)[Math.min(a.length - 1, Math.floor(p * a.length))];
  const mean = deltas.reduce((a, b) => a + b, 0) / deltas.length;
  const figures = {
    round: best.n,
    players: scene.players,
    trails: scene.trails,
    effects: scene.effects,
    fps: Math.round(1000 / mean),
    frameMsMedian: +q(deltas, 0.5).toFixed(2),
    frameMsP95: +q(deltas, 0.95).toFixed(2),
    frameMsMax: +Math.max(...deltas).toFixed(2),
    longFrames: deltas.filter((d) => d > 25).length,
    drawMsMedian: +q(drawMs, 0.5).toFixed(2),
    drawMsP95: +q(drawMs, 0.95).toFixed(2),
  };
  console.log("replay frame times:", JSON.stringify(figures));
  await info.attach("frame-times.json", { body: JSON.stringify(figures, null, 2), contentType: "application/json" });
  expect(scene.players).toBeGreaterThanOrEqual(10);
  expect(figures.fps).toBeGreaterThanOrEqual(55);
  expect(figures.drawMsP95).toBeLessThan(8);
});

test("the review shows the radar chart, and a finding opens the replay at its moment", async () => {
  await page.goto(url(`/review/${demoId}`));
  await expect(page.getByTestId("review-status")).toContainText("复盘建议已是最新");
  const chart = page.getByTestId("radar-chart");
  await expect(chart).toBeVisible();
  // The chart has painted: some pixels of its canvas are not blank.
  await expect
    .poll(() =>
      chart.evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
        return n;
      }),
    )
    .toBeGreaterThan(1000);
  await page.getByLabel("对比玩家 2").selectOption({ index: 3 });
  await expect(page.locator("table.versus tr")).toHaveCount(9);

  const findings = (await (await page.request.get(url(`/api/demos/${demoId}/findings`))).json()) as { advice: { round: number; ms: number }[] };
  expect(findings.advice.length).toBeGreaterThan(0);
  const a = findings.advice[0];
  const m = (await (await page.request.get(url(`/api/demos/${demoId}/match`))).json()) as { rounds: RoundData[] };
  const r = m.rounds.find((x) => x.number === a.round)!;
  await page.getByTestId("open-finding").first().click();
  await expect(page).toHaveURL(new RegExp(`/replay/${demoId}\\?round=${a.round}`));
  await waitLoaded(page);
  const st = await replayState(page);
  expect(st.round).toBe(a.round);
  expect(st.t).toBe(Math.max(r.start, a.ms - 3000));
  // The moment itself is a reload away too.
  await page.reload();
  await waitLoaded(page);
  expect((await replayState(page)).t).toBe(Math.max(r.start, a.ms - 3000));
});

test("highlights are listed per round and the selection survives a reload", async () => {
  await page.goto(url(`/highlights/${demoId}`));
  const items = page.getByTestId("highlight");
  await expect(items.first()).toBeVisible();
  await items.nth(0).getByLabel("选择片段").check();
  await items.nth(1).getByLabel("选择片段").check();
  await expect(page.getByTestId("selection")).toContainText("已选 2 个片段");
  await page.reload();
  await expect(page.getByTestId("selection")).toContainText("已选 2 个片段");
  await items.nth(0).getByRole("link", { name: "回放" }).click();
  await expect(page).toHaveURL(/\/replay\//);
  await waitLoaded(page);
});

test("delete the demo after confirming, then sign out", async () => {
  await page.goto(url("/library"));
  const row = page.locator(`[data-testid=demo-row][data-id='${demoId}']`);
  await row.getByRole("button", { name: "删除" }).click();
  await row.getByRole("button", { name: "取消" }).click();
  await expect(row).toBeVisible();
  await row.getByRole("button", { name: "删除" }).click();
  await row.getByRole("button", { name: "确认删除" }).click();
  await expect(row).toHaveCount(0);
  await page.reload();
  await expect(page.getByText("还没有 Demo")).toBeVisible();
  await page.getByRole("button", { name: "退出" }).click();
  await expect(page.getByRole("button", { name: "注册并登录" }).or(page.getByRole("button", { name: "登录" }).last())).toBeVisible();
});
