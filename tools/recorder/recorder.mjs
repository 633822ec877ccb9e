#!/usr/bin/env node
// Reference recorder agent. It speaks the recorder protocol exactly as a real
// agent must, but "records" each clip by having FFmpeg encode a test picture
// of the clip's length with the round and ticks burnt in. See README.md.
//
//   RECORDER_TOKEN=... node recorder.mjs --base http://host:port --work DIR
//       [--once] [--playlist] [--view-config] [--native-options] [--poll-ms N]
//
// --once: handle the local clean-up list and at most one claim, then exit
// (exit code 0 when it completed or found nothing, 3 when cancelled, 1 on
// failure). Without it the agent polls until killed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function options(argv) {
  const o = { base: '', work: '', once: false, playlist: false, viewConfig: false, nativeOptions: false, pollMs: 2000,
              ffmpeg: process.env.FFMPEG_BIN || 'ffmpeg' };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--base') o.base = argv[++i];
    else if (a === '--work') o.work = argv[++i];
    else if (a === '--once') o.once = true;
    else if (a === '--playlist') o.playlist = true;
    else if (a === '--view-config') o.viewConfig = true;
    else if (a === '--native-options') o.nativeOptions = true;
    else if (a === '--poll-ms') o.pollMs = Number(argv[++i]);
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.base || !o.work) throw new Error('--base and --work are required');
  return o;
}

const opt = options(process.argv);
const token = process.env.RECORDER_TOKEN || '';

// Thrown when the service says the export was cancelled (410).
class Cancelled extends Error {}

function capabilityHeaders(forClaim) {
  const h = {
    'X-Recorder-View-Config': opt.viewConfig ? '1' : '0',
    'X-Recorder-Native-Options': opt.nativeOptions ? '1' : '0',
  };
  if (forClaim) h['X-Recorder-Playlist'] = opt.playlist ? '1' : '0';
  return h;
}

async function call(method, route, { body, lease, headers } = {}) {
  const h = { Authorization: `Bearer ${token}`, ...(headers || {}) };
  if (lease) h['X-Recorder-Lease'] = lease;
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(opt.base + route, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status === 410) throw new Cancelled(text);
  if (res.status >= 400) throw new Error(`${method} ${route}: ${res.status} ${text}`);
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

function run(argv) {
  return new Promise((resolve, reject) => {
    const p = spawn(opt.ffmpeg, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', reject);
    p.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`ffmpeg exited ${code}: ${err.slice(-400)}`))));
  });
}

async function ffmpegVersion() {
  const first = (await run(['-version'])).split('\n')[0] || 'ffmpeg';
  return first.slice(0, 155);
}

// Signed URLs are absolute for an S3 store and paths of the service itself
// for the folder store of a player's own installation.
function resolve(url) {
  return new URL(url, opt.base).toString();
}

async function download(url, file) {
  const res = await fetch(resolve(url));
  if (!res.ok) throw new Error(`demo download: ${res.status}`);
  fs.writeFileSync(file, Buffer.from(await res.arrayBuffer()));
}

// One clip as a test picture: the clip's length at the export's size and
// rate, its round and ticks written on it.
async function recordClip(spec, clip, file) {
  const seconds = Math.max(0.5, (clip.end - clip.start) / 1000);
  const width = spec.width || 1280;
  const height = Math.round((width * 9) / 16 / 2) * 2;
  const fps = spec.fps || 30;
  const label = `round ${clip.round}  ticks ${clip.startTick}-${clip.endTick}`;
  await run(['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc2=size=${width}x${height}:rate=${fps}:duration=${seconds}`, '-vf',
    `drawtext=text='${label}':fontsize=${Math.round(height / 16)}:fontcolor=white:box=1:boxcolor=black:x=40:y=40`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', file]);
}

async function join(parts, file) {
  const list = `${file}.txt`;
  fs.writeFileSync(list, parts.map((p) => `file '${path.resolve(p)}'\n`).join(''));
  await run(['-hide_banner', '-loglevel', 'error', '-y', '-f', 'concat', '-safe', '0', '-i', list, '-c', 'copy',
    '-movflags', '+faststart', file]);
}

async function progress(id, lease, value) {
  await call('POST', `/api/recorder/${id}/progress`, { lease, body: { progress: value }, headers: capabilityHeaders(false) });
}

async function record(claim) {
  const { id, spec, clips, lease } = claim;
  const dir = path.join(opt.work, id);
  fs.mkdirSync(dir, { recursive: true });
  // The demos: one with the claim, or each source asked for in turn.
  if (claim.sources) {
    for (const [i, src] of claim.sources.entries()) {
      const info = (await call('POST', `/api/recorder/${id}/source`, { lease, body: { demoId: src.demoId } })).json;
      await download(info.demoUrl, path.join(dir, `demo-${i + 1}.dem`));
    }
  } else {
    await download(claim.demoUrl, path.join(dir, 'demo-1.dem'));
  }
  if (spec.viewConfig) fs.writeFileSync(path.join(dir, 'view.cfg'), spec.viewConfig.commands.join('\n') + '\n');
  await progress(id, lease, 5);
  const parts = [];
  for (const [i, clip] of clips.entries()) {
    const file = path.join(dir, `clip-${String(i + 1).padStart(2, '0')}.mp4`);
    await recordClip(spec, clip, file);
    parts.push(file);
    await progress(id, lease, Math.min(90, 5 + Math.round((85 * (i + 1)) / clips.length)));
  }
  let outputs = parts;
  if (spec.merged) {
    const merged = path.join(dir, 'merged.mp4');
    await join(parts, merged);
    outputs = [merged];
  }
  for (const [i, file] of outputs.entries()) {
    const { url } = (await call('POST', `/api/recorder/${id}/upload`, { lease, body: { file: i + 1 } })).json;
    const bytes = fs.readFileSync(file);
    const res = await fetch(resolve(url), { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: bytes });
    if (!res.ok) throw new Error(`upload ${i + 1}: ${res.status}`);
  }
  await call('POST', `/api/recorder/${id}/complete`, {
    lease, body: { cs2: 'reference agent (no game)', hlae: 'none', ffmpeg: await ffmpegVersion() },
  });
}

async function localCleanup() {
  const ids = (await call('GET', '/api/recorder/local-cleanup')).json || [];
  for (const id of ids) {
    // Only plain export ids name folders of ours.
    if (/^[0-9a-f]{48}$/.test(id)) fs.rmSync(path.join(opt.work, id), { recursive: true, force: true });
    await call('POST', `/api/recorder/${id}/local-cleanup`);
  }
}

async function once() {
  await localCleanup();
  const res = await call('POST', '/api/recorder/claim', { headers: capabilityHeaders(true) });
  if (res.status === 204) return 'idle';
  const claim = res.json;
  try {
    await record(claim);
    return 'done';
  } catch (e) {
    if (e instanceof Cancelled) {
      await call('POST', `/api/recorder/${claim.id}/cancel-ack`, { lease: claim.lease });
      return 'cancelled';
    }
    try {
      const error = String(e.message || e).slice(0, 400);
      await call('POST', `/api/recorder/${claim.id}/progress`, { lease: claim.lease, body: { progress: 0, error } });
    } catch (_) { /* the lease may be gone; the service times it out */ }
    throw e;
  }
}

async function main() {
  fs.mkdirSync(opt.work, { recursive: true });
  if (opt.once) {
    const r = await once();
    process.stdout.write(`${r}\n`);
    process.exit(r === 'cancelled' ? 3 : 0);
  }
  for (;;) {
    try {
      const r = await once();
      if (r === 'idle') await new Promise((ok) => setTimeout(ok, opt.pollMs));
    } catch (e) {
      process.stderr.write(`recorder: ${e.message || e}\n`);
      await new Promise((ok) => setTimeout(ok, opt.pollMs));
    }
  }
}

main().catch((e) => {
  process.stderr.write(`recorder: ${e.stack || e}\n`);
  process.exit(1);
});
