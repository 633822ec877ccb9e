// The map under the players, as a player sees it: a map folder made by
// `korvane map-assets` from a game archive (written here around real DXT5
// textures and de_dust2's real overview file, given two floors split at z 0 so
// the forged match stands on both: its T side below, its CT side above), then
// the same match with no radar, where the walkable area is drawn from the
// match's own positions. The tactical video of a kill must show the same.
import { expect, test, type Page } from "@playwright/test";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { PASSWORD, newEmail, waitStatus } from "./helpers";
import { startService, type Service } from "./maps-service";
import { writeVpk } from "./vpk";

test.describe.configure({ mode: "serial" });

const MAPS_REAL = process.env.KORVANE_MAPS_DIR || fileURLToPath(new URL("../../../shared/maps-real", import.meta.url));
const CAL = { posX: -2476, posY: 3239, scale: 4.4, size: 1024 };
const SPLIT = 0;
const BACKGROUND = [13, 17, 23];
const ALPHA = 0.9; // the picture's opacity over the background

interface FrameState { id: string; side: string; alive: boolean; position?: { x: number; y: number; z: number } }
interface Frame { ms: number; players: FrameState[] }
interface RoundData { number: number; live: number; end: number; frames: Frame[]; events: { id: string; kind: string; ms: number }[] }
interface Proj { ox: number; oy: number; k: number }

// The overview file with a "verticalsections" block added before its end.
function twoFloorOverview(): Buffer {
  const text = readFileSync(join(MAPS_REAL, "overviews", "de_dust2.txt"), "latin1");
  const sections =
    `\t"verticalsections"\r\n\t{\r\n\t\t"default"\r\n\t\t{\r\n\t\t\t"AltitudeMax" "10000"\r\n\t\t\t"AltitudeMin" "${SPLIT}"\r\n\t\t}\r\n` +
    `\t\t"lower"\r\n\t\t{\r\n\t\t\t"AltitudeMax" "${SPLIT}"\r\n\t\t\t"AltitudeMin" "-10000"\r\n\t\t}\r\n\t}\r\n`;
  const end = text.lastIndexOf("}");
  return Buffer.from(text.slice(0, end) + sections + text.slice(end), "latin1");
}

// The projections of the floors side by side (top floor left), as the drawing lays them out.
function splitProjections(w: number, h: number, pad = 8): Proj[] {
  const span = CAL.size * CAL.scale;
  const cw = w / 2;
  const k = Math.min((cw - 2 * pad) / span, (h - 2 * pad) / span);
  const cx = CAL.posX + span / 2;
  const cy = CAL.posY - span / 2;
  return [0, 1].map((i) => ({ ox: cx - cw / 2 / k - (i * cw) / k, oy: cy + h / 2 / k, k }));
}

let svc: Service;
let scratch = "";
let mapsDir = "";
let page: Page;
let demoId = "";
const u = (path: string) => svc.origin + path;

test.beforeAll(async ({ browser }) => {
  scratch = mkdtempSync(join(tmpdir(), "korvane-maps-"));
  const csgo = join(scratch, "cs2", "game", "csgo");
  mkdirSync(csgo, { recursive: true });
  const tex = (name: string) => readFileSync(join(MAPS_REAL, "vtex", name));
  writeFileSync(
    join(csgo, "pak01_dir.vpk"),
    writeVpk([
      ["resource/overviews/de_dust2.txt", twoFloorOverview()],
      ["panorama/images/overheadmaps/de_dust2_radar_psd.vtex_c", tex("DXT5_announcer_axe_png.vtex_c")],
      ["panorama/images/overheadmaps/de_dust2_lower_radar_psd.vtex_c", tex("DXT5_lava_drops_sheet.vtex_c")],
    ]),
  );
  mapsDir = join(scratch, "shared-maps");
  const made = spawnSync(process.env.KORVANE_BIN!, ["map-assets", "--game", join(scratch, "cs2"), "--out", mapsDir], { encoding: "utf8" });
  expect(made.status, made.stderr).toBe(0);
  svc = await startService(scratch, { SHARED_MAPS_DIR: mapsDir });
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});

test.afterAll(async () => {
  await page?.context().close();
  await svc?.stop();
  if (scratch && !process.env.E2E_KEEP_SCRATCH) rmSync(scratch, { recursive: true, force: true });
});

async function round(n: number): Promise<RoundData> {
  return (await (await page.request.get(u(`/api/demos/${demoId}/rounds/${n}`))).json()) as RoundData;
}

// Compares the drawn canvas with a picture over the calibrated square: at
// points where the picture is flat and opaque, away from the players' dots,
// inside `clip` (CSS px). Returns how many points were looked at and matched.
async function pictureOnCanvas(image: string, proj: Proj, clip: [number, number, number, number]) {
  return page.evaluate(
    async ({ image, proj, clip, cal, alpha, bg }) => {
      const img = new Image();
      img.src = image;
      await img.decode();
      const W = img.naturalWidth;
      const H = img.naturalHeight;
      const c = document.createElement("canvas");
      c.width = W;
      c.height = H;
      const ictx = c.getContext("2d")!;
      ictx.drawImage(img, 0, 0);
      const pix = ictx.getImageData(0, 0, W, H).data;
      const at = (x: number, y: number) => pix.slice((y * W + x) * 4, (y * W + x) * 4 + 4);
      const cv = document.querySelector<HTMLCanvasElement>("[data-testid=replay-canvas]")!;
      const ctx = cv.getContext("2d")!;
      const v = window.__view!;
      const s = window.__scene!;
      const span = cal.size * cal.scale;
      const dots: [number, number][] = [];
      for (let i = 0; i < s.count; i++) if (s.x[i] === s.x[i]) dots.push([(s.x[i] - proj.ox) * proj.k, (proj.oy - s.y[i]) * proj.k]);
      let checked = 0;
      let matched = 0;
      const misses: string[] = [];
      const why = { alpha: 0, flat: 0, clip: 0, dot: 0 };
      for (let gy = 1; gy < 160; gy++) {
        for (let gx = 1; gx < 160; gx++) {
          const ix = Math.floor((gx / 160) * W);
          const iy = Math.floor((gy / 160) * H);
          if (ix < 1 || iy < 1 || ix >= W - 1 || iy >= H - 1) continue;
          const p = at(ix, iy);
          if (p[3] < 200 && ++why.alpha) continue;
          let flat = true;
          for (let dy = -1; dy <= 1 && flat; dy++)
            for (let dx = -1; dx <= 1 && flat; dx++) {
              const q = at(ix + dx, iy + dy);
              if (Math.abs(q[3] - p[3]) > 8 || Math.abs(q[0] - p[0]) + Math.abs(q[1] - p[1]) + Math.abs(q[2] - p[2]) > 12) flat = false;
            }
          if (!flat && ++why.flat) continue;
          const wx = cal.posX + ((ix + 0.5) / W) * span;
          const wy = cal.posY - ((iy + 0.5) / H) * span;
          const sx = (wx - proj.ox) * proj.k;
          const sy = (proj.oy - wy) * proj.k;
          if (sx < clip[0] || sy < clip[1] || sx >= clip[0] + clip[2] || sy >= clip[1] + clip[3] || sy < 40) {
            why.clip++;
            continue;
          }
          if (dots.some(([dx, dy]) => Math.hypot(dx - sx, dy - sy) < 60) && ++why.dot) continue;
          const got = ctx.getImageData(Math.round(sx * v.dpr), Math.round(sy * v.dpr), 1, 1).data;
          const a = (alpha * p[3]) / 255;
          const want = [0, 1, 2].map((k) => bg[k] * (1 - a) + p[k] * a);
          checked++;
          if ([0, 1, 2].every((k) => Math.abs(got[k] - want[k]) <= 14)) matched++;
          else if (misses.length < 5) misses.push(`${[got[0], got[1], got[2]]} vs ${want.map(Math.round)}`);
        }
      }
      return { checked, matched, misses, why: JSON.stringify(why) };
    },
    { image, proj, clip, cal: CAL, alpha: ALPHA, bg: BACKGROUND },
  );
}

// World positions of the points pictureOnCanvas would compare: grid points
// where the picture is flat and opaque.
async function flatSpots(image: string): Promise<{ x: number; y: number }[]> {
  return page.evaluate(
    async ({ image, cal }) => {
      const img = new Image();
      img.src = image;
      await img.decode();
      const W = img.naturalWidth;
      const H = img.naturalHeight;
      const c = document.createElement("canvas");
      c.width = W;
      c.height = H;
      const g = c.getContext("2d")!;
      g.drawImage(img, 0, 0);
      const pix = g.getImageData(0, 0, W, H).data;
      const at = (x: number, y: number) => pix.slice((y * W + x) * 4, (y * W + x) * 4 + 4);
      const span = cal.size * cal.scale;
      const out: { x: number; y: number }[] = [];
      for (let gy = 1; gy < 160; gy++)
        for (let gx = 1; gx < 160; gx++) {
          const ix = Math.floor((gx / 160) * W);
          const iy = Math.floor((gy / 160) * H);
          if (ix < 1 || iy < 1 || ix >= W - 1 || iy >= H - 1) continue;
          const p = at(ix, iy);
          if (p[3] < 200) continue;
          let flat = true;
          for (let dy = -1; dy <= 1 && flat; dy++)
            for (let dx = -1; dx <= 1 && flat; dx++) {
              const q = at(ix + dx, iy + dy);
              if (Math.abs(q[3] - p[3]) > 8 || Math.abs(q[0] - p[0]) + Math.abs(q[1] - p[1]) + Math.abs(q[2] - p[2]) > 12) flat = false;
            }
          if (flat) out.push({ x: cal.posX + ((ix + 0.5) / W) * span, y: cal.posY - ((iy + 0.5) / H) * span });
        }
      return out;
    },
    { image, cal: CAL },
  );
}

async function canvasPixel(x: number, y: number): Promise<number[]> {
  return page.evaluate(
    ({ x, y }) => {
      const cv = document.querySelector<HTMLCanvasElement>("[data-testid=replay-canvas]")!;
      const dpr = window.__view!.dpr;
      return Array.from(cv.getContext("2d")!.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3));
    },
    { x, y },
  );
}

async function openReplay(query: string) {
  await page.goto(u(`/replay/${demoId}?${query}`));
  await page.waitForFunction(() => window.__replay && !window.__replay.loading && (window.__scene?.count ?? 0) > 0);
}

test("a map folder from korvane map-assets: each floor's radar under the players on it", async () => {
  const index = JSON.parse(readFileSync(join(mapsDir, "radar-calibrations.json"), "utf8"));
  expect(Object.keys(index)).toEqual(["de_dust2"]);
  expect(index.de_dust2.levels.map((l: { name: string }) => l.name)).toEqual(["default", "lower"]);

  // Sign up on this service and upload the forged match through the page.
  await page.goto(u("/"));
  await page.getByRole("button", { name: "注册", exact: true }).click();
  await page.getByLabel("邮箱").fill(newEmail("maps"));
  await page.getByLabel("密码").fill(PASSWORD);
  await page.getByRole("button", { name: "注册并登录" }).click();
  await expect(page.getByRole("button", { name: "退出" })).toBeVisible();
  await page.getByRole("navigation").getByRole("link", { name: "Demo 库" }).click();
  await page.getByTestId("demo-file").setInputFiles(process.env.E2E_FORGED_DEM!);
  const row = page.locator("[data-testid=demo-row]", { hasText: "forged-full-match.dem" });
  await waitStatus(page, "forged-full-match.dem", "ready");
  demoId = (await row.getAttribute("data-id"))!;

  // A moment with players on both floors where, for each floor, a view
  // centred on one of its players (as following him draws it) shows enough of
  // his floor's picture where it is flat and opaque to compare the drawing with.
  await openReplay(`round=2&player=${(await round(2)).frames[0].players[0].id}`);
  await page.waitForFunction(() => window.__map?.kind === "radar" && window.__map.levels.length === 2);
  const follow = await page.evaluate(() => ({ k: window.__view!.proj.k, w: window.__view!.width, h: window.__view!.height }));
  const [upperSpots, lowerSpots] = [await flatSpots("/api/maps/shared/de_dust2_radar.png"), await flatSpots("/api/maps/shared/de_dust2_lower_radar.png")];
  const inView = (at: { x: number; y: number }, spots: { x: number; y: number }[]) =>
    spots.filter((s) => {
      const sx = (s.x - at.x) * follow.k + follow.w / 2;
      const sy = (at.y - s.y) * follow.k + follow.h / 2;
      return sx >= 0 && sx < follow.w && sy >= 40 && sy < follow.h && Math.hypot(s.x - at.x, s.y - at.y) * follow.k >= 60;
    }).length;
  const living = (f: Frame) => f.players.filter((p) => p.alive && p.position);
  // ... and a player of the other floor in that view, who must not be drawn there.
  const near = (at: { x: number; y: number }, q: { x: number; y: number }) =>
    Math.abs(q.x - at.x) * follow.k < follow.w / 2 - 10 && Math.abs(q.y - at.y) * follow.k < follow.h / 2 - 10;
  const shows = (f: Frame, low: boolean) =>
    living(f).some(
      (p) =>
        p.position!.z < SPLIT === low &&
        inView(p.position!, low ? lowerSpots : upperSpots) >= 20 &&
        living(f).some((q) => q.position!.z < SPLIT !== low && near(p.position!, q.position!)),
    );
  let roundNo = 0;
  let frame: Frame | undefined;
  for (let n = 1; n <= 6 && !frame; n++) {
    const r = await round(n);
    frame = r.frames.find((f) => f.ms > r.live + 8000 && living(f).length >= 8 && shows(f, true) && shows(f, false));
    roundNo = n;
  }
  expect(frame, "a moment with a player of each floor over his floor's picture").toBeTruthy();
  const alive = living(frame!);

  // Following a player: his floor's picture, placed by the calibration. The
  // view is centred on him, so how much of the picture's flat, opaque area it
  // shows depends on where he stands; every player of each floor is followed,
  // each view must match the picture, and at least one must show enough of it.
  for (const [image, mine, other] of [
    ["de_dust2_lower_radar.png", alive.filter((p) => p.position!.z < SPLIT), alive.filter((p) => p.position!.z >= SPLIT)],
    ["de_dust2_radar.png", alive.filter((p) => p.position!.z >= SPLIT), alive.filter((p) => p.position!.z < SPLIT)],
  ] as const) {
    let most = 0;
    let hiddenSeen = 0;
    for (const who of mine) {
      await openReplay(`round=${roundNo}&t=${frame!.ms}&player=${who.id}`);
      await page.waitForFunction(() => window.__map?.kind === "radar" && window.__map.levels.length === 2);
      const v = await page.evaluate(() => ({ proj: window.__view!.proj, w: window.__view!.width, h: window.__view!.height }));
      const seen = await pictureOnCanvas(`/api/maps/shared/${image}`, v.proj, [0, 0, v.w, v.h]);
      expect(seen.matched, `${image} following ${who.id}: ${seen.misses.join("; ")}`).toBeGreaterThanOrEqual(Math.ceil(seen.checked * 0.9));
      most = Math.max(most, seen.checked);
      // The players on the other floor are not drawn here: their spots show the picture.
      for (const hidden of other) {
        const sx = (hidden.position!.x - v.proj.ox) * v.proj.k;
        const sy = (hidden.position!.y - v.proj.oy) * -v.proj.k;
        if (sx > 10 && sy > 10 && sx < v.w - 10 && sy < v.h - 10) {
          const px = await canvasPixel(sx, sy);
          const team = hidden.side === "CT" ? [90, 162, 255] : [242, 176, 56];
          expect(px.every((c, k) => Math.abs(c - team[k]) <= 12), `other floor's player ${hidden.id} at ${px}`).toBe(false);
          hiddenSeen++;
        }
      }
    }
    expect(most, `${image}: the most picture points one followed player's view shows`).toBeGreaterThanOrEqual(8);
    expect(hiddenSeen, `${image}: other floor's players in the followed views`).toBeGreaterThanOrEqual(1);
  }

  // Nobody followed: both floors side by side, top floor left.
  await openReplay(`round=${roundNo}&t=${frame!.ms}`);
  await page.waitForFunction(() => window.__map?.kind === "radar");
  const size = await page.evaluate(() => ({ w: window.__view!.width, h: window.__view!.height }));
  const [left, right] = splitProjections(size.w, size.h);
  const l = await pictureOnCanvas("/api/maps/shared/de_dust2_radar.png", left, [0, 0, size.w / 2, size.h]);
  const r = await pictureOnCanvas("/api/maps/shared/de_dust2_lower_radar.png", right, [size.w / 2, 0, size.w / 2, size.h]);
  for (const seen of [l, r]) {
    expect(seen.checked).toBeGreaterThanOrEqual(8);
    expect(seen.matched, seen.misses.join("; ")).toBeGreaterThanOrEqual(Math.ceil(seen.checked * 0.9));
  }
  // Each player stands in his floor's column, in his team's colour.
  const team = { CT: [90, 162, 255], T: [242, 176, 56] } as Record<string, number[]>;
  let painted = 0;
  for (const p of alive) {
    const pr = p.position!.z >= SPLIT ? left : right;
    const px = await canvasPixel((p.position!.x - pr.ox) * pr.k, (pr.oy - p.position!.y) * pr.k);
    if (px.every((c, k) => Math.abs(c - team[p.side][k]) <= 12)) painted++;
  }
  expect(painted).toBeGreaterThanOrEqual(alive.length - 2);
});

// The frame of the export's video AT ms into it as RGB bytes: past the clip's
// title card (shown over the map for 1.2 s, gone by 1.6 s).
const AT = 1700;
async function videoFrame(spec: Record<string, unknown>): Promise<{ rgb: Buffer; w: number; h: number; clip: { start: number; end: number } }> {
  const headers = { "X-Demo-Request": "1", "Content-Type": "application/json" };
  const created = await page.request.post(u(`/api/demos/${demoId}/exports`), { headers, data: spec });
  expect(created.status(), await created.text()).toBe(202);
  const { id } = (await created.json()) as { id: string };
  let done: { status: string; error?: string; clips: { start: number; end: number }[] } | undefined;
  await expect
    .poll(
      async () => {
        const list = (await (await page.request.get(u("/api/exports"))).json()) as { id: string; status: string; error?: string; clips: { start: number; end: number }[] }[];
        done = list.find((e) => e.id === id);
        return done?.status;
      },
      { timeout: 180_000, intervals: [1000] },
    )
    .toMatch(/ready|failed/);
  expect(done!.status, done!.error).toBe("ready");
  const link = (await (await page.request.get(u(`/api/exports/${id}/files/1`))).json()) as { url: string };
  const mp4 = join(scratch, `${id}.mp4`);
  writeFileSync(mp4, Buffer.from(await (await fetch(link.url)).arrayBuffer()));
  const w = spec.width as number;
  const h = Math.round((w * 9) / 16 / 2) * 2;
  const out = spawnSync("ffmpeg", ["-v", "error", "-i", mp4, "-ss", String(AT / 1000), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { maxBuffer: 64 << 20 });
  expect(out.status, String(out.stderr)).toBe(0);
  expect(out.stdout.length).toBe(w * h * 3);
  return { rgb: out.stdout, w, h, clip: done!.clips[0] };
}

const px = (f: { rgb: Buffer; w: number }, x: number, y: number) => {
  const o = (Math.round(y) * f.w + Math.round(x)) * 3;
  return [f.rgb[o], f.rgb[o + 1], f.rgb[o + 2]];
};

test("the tactical video draws the same floors", async () => {
  const r2 = await round(2);
  const kill = r2.events.find((e) => e.kind === "kill")!;
  expect(kill).toBeTruthy();
  const f = await videoFrame({ mode: "tactical", view: "global", fps: 30, width: 1280, merged: true, before: 2000, after: 1000, killIds: [kill.id] });
  // Colours of both pictures at flat spots, in their columns.
  const [left, right] = splitProjections(f.w, f.h);
  const expected = await page.evaluate(
    async ({ cols, cal, w, h }) => {
      const out: { x: number; y: number; rgb: number[]; a: number }[] = [];
      for (const { image, proj, x0 } of cols) {
        const img = new Image();
        img.src = image;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const g = c.getContext("2d")!;
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        const span = cal.size * cal.scale;
        for (let gy = 3; gy < 30; gy += 3)
          for (let gx = 3; gx < 30; gx += 3) {
            const ix = Math.floor((gx / 32) * c.width);
            const iy = Math.floor((gy / 32) * c.height);
            let flat = true;
            const o = (iy * c.width + ix) * 4;
            for (let dy = -2; dy <= 2; dy++)
              for (let dx = -2; dx <= 2; dx++) {
                const yy = Math.min(c.height - 1, Math.max(0, iy + dy));
                const xx = Math.min(c.width - 1, Math.max(0, ix + dx));
                const q = (yy * c.width + xx) * 4;
                if (d[q + 3] < 200 || Math.abs(d[q + 3] - d[o + 3]) > 8 || Math.abs(d[q] - d[o]) + Math.abs(d[q + 1] - d[o + 1]) + Math.abs(d[q + 2] - d[o + 2]) > 10) flat = false;
              }
            if (!flat) continue;
            const x = (cal.posX + ((ix + 0.5) / c.width) * span - proj.ox) * proj.k;
            const y = (proj.oy - (cal.posY - ((iy + 0.5) / c.height) * span)) * proj.k;
            if (x < x0 + 4 || x > x0 + w / 2 - 4 || y < 40 || y > h - 4) continue;
            out.push({ x, y, rgb: [d[o], d[o + 1], d[o + 2]], a: d[o + 3] / 255 });
          }
      }
      return out;
    },
    {
      cols: [
        { image: "/api/maps/shared/de_dust2_radar.png", proj: left, x0: 0 },
        { image: "/api/maps/shared/de_dust2_lower_radar.png", proj: right, x0: f.w / 2 },
      ],
      cal: CAL,
      w: f.w,
      h: f.h,
    },
  );
  expect(expected.length).toBeGreaterThanOrEqual(8);
  let matched = 0;
  const misses: string[] = [];
  for (const e of expected) {
    const a = ALPHA * e.a;
    const want = e.rgb.map((c, k) => BACKGROUND[k] * (1 - a) + c * a);
    const got = px(f, e.x, e.y);
    if (got.every((c, k) => Math.abs(c - want[k]) <= 30)) matched++;
    else if (misses.length < 5) misses.push(`${got} vs ${want.map(Math.round)} at ${Math.round(e.x)},${Math.round(e.y)}`);
  }
  // Players' dots and labels may cover a few of the spots.
  expect(matched, misses.join("; ")).toBeGreaterThanOrEqual(Math.ceil(expected.length * 0.8));
});

// Spots where living players stood in `frames`, away from where anyone is
// drawn at the moment `at`.
function stoodAt(frames: Frame[], at: Frame, away = 400): { x: number; y: number }[] {
  const now = at.players.filter((p) => p.position).map((p) => p.position!);
  const out: { x: number; y: number }[] = [];
  const step = Math.max(1, Math.floor(frames.length / 12));
  for (let i = 0; i < frames.length; i += step)
    for (const p of frames[i].players)
      if (p.alive && p.position && now.every((q) => Math.hypot(q.x - p.position!.x, q.y - p.position!.y) > away)) out.push(p.position!);
  return out;
}

test("without a radar image the walkable area is drawn where players stood, not in the empty corners", async () => {
  unlinkSync(join(mapsDir, "radar-calibrations.json"));
  const r1 = await round(1);
  const r2 = await round(2);
  const frame = r2.frames.find((f) => f.ms > r2.live + 8000)!;
  await openReplay(`round=2&t=${frame.ms}`);
  await page.waitForFunction(() => window.__map?.kind === "walkable", null, { timeout: 120_000 });
  const v = await page.evaluate(() => ({ proj: window.__view!.proj, w: window.__view!.width, h: window.__view!.height }));
  const spots = stoodAt(r1.frames, frame).slice(0, 60);
  expect(spots.length).toBeGreaterThanOrEqual(10);
  let floor = 0;
  for (const s of spots) {
    const got = await canvasPixel((s.x - v.proj.ox) * v.proj.k, (v.proj.oy - s.y) * v.proj.k);
    if (got.reduce((a, c, k) => a + Math.abs(c - BACKGROUND[k]), 0) > 30) floor++;
  }
  expect(floor).toBeGreaterThanOrEqual(Math.ceil(spots.length * 0.95));
  for (const [x, y] of [
    [3, v.h - 3],
    [v.w - 3, v.h - 3],
    [3, 45],
  ]) {
    expect(await canvasPixel(x, y), `corner ${x},${y}`).toEqual(BACKGROUND);
  }

  // The video of the same kill, now over the drawn area of the clip's positions.
  const kill = r2.events.find((e) => e.kind === "kill")!;
  const match = (await (await page.request.get(u(`/api/demos/${demoId}/match`))).json()) as { bounds: { minX: number; maxX: number; minY: number; maxY: number } };
  const f = await videoFrame({ mode: "tactical", view: "global", fps: 30, width: 1280, merged: true, before: 2000, after: 1500, killIds: [kill.id] });
  const b = match.bounds;
  const span = (n: number) => Math.max(n, 1);
  const k = Math.min((f.w - 48) / span(b.maxX - b.minX + 300), (f.h - 48) / span(b.maxY - b.minY + 300));
  const proj = { ox: (b.minX + b.maxX) / 2 - f.w / 2 / k, oy: (b.minY + b.maxY) / 2 + f.h / 2 / k, k };
  // The video draws the area of the whole match, not only of its clip: spots
  // of round 1 show floor in a clip of round 2.
  const first = r2.frames.find((fr) => fr.ms >= f.clip.start + AT)!;
  const inClip = stoodAt(r1.frames, first, 200).slice(0, 60);
  expect(inClip.length).toBeGreaterThanOrEqual(10);
  let covered = 0;
  for (const s of inClip) {
    const got = px(f, (s.x - proj.ox) * proj.k, (proj.oy - s.y) * proj.k);
    if (got.reduce((a, c, i) => a + Math.abs(c - BACKGROUND[i]), 0) > 30) covered++;
  }
  expect(covered).toBeGreaterThanOrEqual(Math.ceil(inClip.length * 0.9));
  for (const [x, y] of [
    [3, f.h - 3],
    [f.w - 3, f.h - 3],
  ]) {
    expect(px(f, x, y).every((c, i) => Math.abs(c - BACKGROUND[i]) <= 8), `video corner ${px(f, x, y)}`).toBe(true);
  }
});
