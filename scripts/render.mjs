#!/usr/bin/env node
// Tactical video renderer: node scripts/render.mjs WORK_DIR [--cancel-on-eof]
//
// Reads WORK_DIR/plan.json (match, spec, clips with their replay data, files),
// opens the web front end's /render page in headless Chromium, which draws
// every video frame with the viewer's drawing module, and encodes the frames
// with FFmpeg to H.264 MP4 at the spec's width (16:9) and frame rate: one file
// per clip, or one merged file, named 01.mp4, 02.mp4, … in WORK_DIR.
//
// Frames leave Chromium as JPEG images made in the page (canvas.toBlob), a
// batch per call, and go straight into FFmpeg's standard input (image2pipe),
// so drawing, JPEG work and H.264 encoding overlap on separate processes.
//
// Standard output: integer percentages. Standard error: what went wrong.
// With --cancel-on-eof it stops (exit 3) as soon as its standard input closes.
//
// Settings: CHROMIUM_BIN (else chromium on PATH), FFMPEG_BIN (else ffmpeg on
// PATH), DIST_DIR (the built front end; else dist in the working folder, the
// service's own default; the service always passes the folder it serves).
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = "http://korvane.render";
const BATCH = 12; // frames per call into the page
const JPEG_QUALITY = 0.9;

function fail(message, code = 1) {
  process.stderr.write(`render: ${message}\n`);
  process.exit(code);
}

function findProgram(name) {
  const candidates = name.includes("/") ? [name] : (process.env.PATH || "/usr/bin:/bin").split(":").map((d) => path.join(d, name));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      if (statSync(c).isFile()) return c;
    } catch {}
  }
  return "";
}

const args = process.argv.slice(2);
const workDir = args.find((a) => !a.startsWith("--"));
const cancelOnEof = args.includes("--cancel-on-eof");
if (!workDir) fail("usage: render.mjs WORK_DIR [--cancel-on-eof]", 2);

const chromiumBin = findProgram(process.env.CHROMIUM_BIN || "chromium");
if (!chromiumBin) fail(`Chromium not found (CHROMIUM_BIN=${process.env.CHROMIUM_BIN || "chromium"})`);
const ffmpegBin = findProgram(process.env.FFMPEG_BIN || "ffmpeg");
if (!ffmpegBin) fail(`FFmpeg not found (FFMPEG_BIN=${process.env.FFMPEG_BIN || "ffmpeg"})`);

const dist = path.resolve(process.env.DIST_DIR || "dist");
if (!existsSync(path.join(dist, "index.html"))) fail(`the built web front end was not found (looked in ${dist})`);

let chromium;
try {
  chromium = createRequire(path.join(here, "render", "package.json"))("playwright-core").chromium;
} catch (e) {
  fail(`playwright-core is not installed (npm ci in scripts/render): ${e.message}`);
}

const planPath = path.join(workDir, "plan.json");
let plan;
try {
  plan = JSON.parse(readFileSync(planPath, "utf8"));
} catch (e) {
  fail(`cannot read ${planPath}: ${e.message}`);
}
const { fps, width, merged } = plan.spec ?? {};
if (![30, 60].includes(fps) || ![1280, 1920].includes(width)) fail(`unsupported size or rate: ${width} px at ${fps} fps`);
if (!Array.isArray(plan.clips) || plan.clips.length === 0) fail("the plan has no clips");
const files = merged ? 1 : plan.clips.length;
if (plan.files !== files) fail(`the plan asks for ${plan.files} files, its clips make ${files}`);

// Everything that must stop when we are cancelled or fail.
let browser = null;
let encoder = null;
let stopping = false;

async function shutdown(code, message) {
  if (stopping) return;
  stopping = true;
  if (message) process.stderr.write(`render: ${message}\n`);
  if (encoder) encoder.child.kill("SIGKILL");
  // A browser that does not close within a few seconds is left to the
  // service, which kills our whole process group.
  if (browser) await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
  process.exit(code);
}

if (cancelOnEof) {
  process.stdin.on("data", () => {});
  process.stdin.on("end", () => shutdown(3, "cancelled"));
  process.stdin.on("error", () => shutdown(3, "cancelled"));
  process.stdin.resume();
}
process.on("SIGTERM", () => shutdown(3, "terminated"));

// One H.264 encoder reading JPEG frames from its standard input.
function startEncoder(out) {
  const child = spawn(
    ffmpegBin,
    ["-hide_banner", "-loglevel", "error", "-y", "-f", "image2pipe", "-c:v", "mjpeg", "-framerate", String(fps), "-i", "-",
     "-c:v", "libx264", "-preset", "superfast", "-crf", "21", "-pix_fmt", "yuv420p",
     "-r", String(fps), "-movflags", "+faststart", out],
    { stdio: ["pipe", "ignore", "inherit"] },
  );
  const enc = { child, ended: false };
  enc.done = new Promise((resolve, reject) => {
    child.on("error", (e) => reject(new Error(`FFmpeg failed to start: ${e.message}`)));
    child.on("exit", (code, signal) => {
      if (code === 0 && enc.ended) return resolve();
      const how = signal ?? `status ${code}`;
      reject(new Error(enc.ended ? `FFmpeg exited with ${how}` : `FFmpeg exited with ${how} in the middle of a clip`));
    });
  });
  // A dying encoder is reported by its exit (a write after it failed with
  // EPIPE, and no "drain" ever comes on the destroyed stream).
  child.stdin.on("error", () => {});
  // Gone before its input ended: nothing more can be encoded, so the render
  // ends at once rather than waiting on a pipe that will never drain.
  enc.done.catch((e) => {
    if (!enc.ended) shutdown(1, e.message);
  });
  return enc;
}

// Resolves once the encoder has taken `buf`; rejects when the encoder ends first.
function write(enc, buf) {
  if (enc.child.stdin.write(buf)) return Promise.resolve();
  return new Promise((resolve, reject) => {
    enc.child.stdin.once("drain", resolve);
    enc.done.then(() => reject(new Error("FFmpeg ended while frames were still being written")), reject);
  });
}

async function main() {
  browser = await chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    // Chromium refuses its sandbox to root; elsewhere it keeps it. The page
    // loads only our own files and the plan (see the route below).
    args: ["--disable-gpu", "--disable-dev-shm-usage", "--mute-audio", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
  });
  const page = await browser.newPage({ viewport: { width, height: Math.round((width * 9) / 16 / 2) * 2 }, deviceScaleFactor: 1 });
  page.on("pageerror", (e) => process.stderr.write(`render page: ${e.message}\n`));
  // The page sees only the built front end and the plan; nothing leaves the machine.
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname === "/render/plan.json") return route.fulfill({ path: planPath, contentType: "application/json" });
    // The map's radar pictures and calibration, staged by the service in WORK_DIR/radar.
    if (url.pathname.startsWith("/render/radar/")) {
      const name = url.pathname.slice("/render/radar/".length);
      const file = path.join(workDir, "radar", name);
      if (/^[a-z0-9][a-z0-9_.-]{0,95}$/.test(name) && existsSync(file) && statSync(file).isFile()) return route.fulfill({ path: file });
      return route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found" });
    }
    if (url.pathname.startsWith("/api/")) return route.fulfill({ status: 404, contentType: "application/json", body: '{"error":"render"}' });
    const file = path.resolve(dist, "." + path.posix.normalize(decodeURIComponent(url.pathname)));
    if (file.startsWith(dist + path.sep) && existsSync(file) && statSync(file).isFile()) return route.fulfill({ path: file });
    return route.fulfill({ path: path.join(dist, "index.html"), contentType: "text/html" });
  });
  await page.goto(`${ORIGIN}/render`);
  await page.waitForFunction(() => !!window.__korvaneRender, null, { timeout: 30000 });
  const info = await page.evaluate((u) => window.__korvaneRender.load(u), "/render/plan.json");
  const total = info.frames.reduce((a, b) => a + b, 0);
  let done = 0;
  // Every batch taken by the encoder is reported, the same percentage again
  // included: the service takes a render that prints nothing for minutes to
  // be stuck. A timer would not do, since it keeps ticking when the page or
  // the encoder hangs.
  const report = () => {
    process.stdout.write(`${Math.floor((done * 100) / total)}\n`);
  };
  report();

  let file = 0;
  for (let c = 0; c < info.frames.length; c++) {
    if (!encoder) {
      file++;
      encoder = startEncoder(path.join(workDir, String(file).padStart(2, "0") + ".mp4"));
    }
    // The page draws the next batch while FFmpeg takes this one.
    const batch = (from) =>
      page.evaluate(([clip, f, n, q]) => window.__korvaneRender.frames(clip, f, n, q), [c, from, BATCH, JPEG_QUALITY]);
    let next = batch(0);
    next.catch(() => {}); // a failure is reported where the batch is awaited
    for (let from = 0; from < info.frames[c]; from += BATCH) {
      const frames = await next;
      if (stopping) return;
      if (from + BATCH < info.frames[c]) {
        next = batch(from + BATCH);
        next.catch(() => {});
      }
      for (const f of frames) await write(encoder, Buffer.from(f, "base64"));
      done += frames.length;
      report();
    }
    if (!merged || c === info.frames.length - 1) {
      encoder.ended = true;
      encoder.child.stdin.end();
      await encoder.done;
      encoder = null;
    }
  }
  await browser.close();
  browser = null;
}

main().then(
  // While stopping, shutdown ends the process with its own code.
  () => stopping || process.exit(0),
  (e) => shutdown(1, e && e.message ? e.message : String(e)),
);
