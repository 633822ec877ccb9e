// Opens a demo inside CS2 and keeps the game in step with the web viewer.
//
//   node scripts/play-in-cs2.mjs FOLDER
//
// FOLDER holds match.dem and plan.json ({tick, tickRate, player: {id, name,
// side}}). The game (CS2_BIN) is started through HLAE (HLAE_BIN, with its
// x64/AfxHookSource2.dll) with its console log on and its console served on a
// TCP port (-netconport) under a password of this start only (the game
// listens on every interface: lib/netcon.mjs), through which every later
// step is sent.
//
// Standard output, first line: OPENED (the game is open), POSITIONED (open at
// the plan's tick, watching the plan's player), BUSY (CS2 already runs) or
// FAILED and a reason. Later lines are states for the service's log.
// Standard input: one JSON command per line: {"action":"seek","plan":{…}},
// play, pause, {"action":"rate","rate":r}, close. The script ends when the
// game ends; at the end of its input it closes the game first.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { execFile, spawn } from 'node:child_process';
import { freePort } from './lib/free-port.mjs';
import { consoleOptions, consolePassword, signIn } from './lib/netcon.mjs';

const folder = process.argv[2];
const cs2 = process.env.CS2_BIN || '';
const hlae = process.env.HLAE_BIN || '';
const isWindows = process.platform === 'win32';

const CONNECT_LIMIT_MS = 100_000;
// While the console is awaited: how often the game is looked for, and how long
// a game once seen must stay gone before it counts as closed (a game started
// outside Steam may end and come back through Steam).
const GAME_CHECK_MS = 1_000;
const GAME_GONE_MS = 5_000;
const POSITION_LIMIT_MS = 20_000;
const CLOSE_LIMIT_MS = 20_000;

let firstLineWritten = false;
function say(line) {
  process.stdout.write(`${line}\n`);
  firstLineWritten = true;
}

function fail(reason) {
  say(`FAILED ${String(reason).replace(/[\r\n]+/g, ' ')}`);
  process.exit(1);
}

// Whether the game already runs. On Windows through tasklist; elsewhere (the
// test machines) a process started as CS2_BIN.
function gameRunning() {
  if (isWindows) {
    return new Promise((resolve) => {
      execFile('tasklist.exe', ['/NH', '/FO', 'CSV', '/FI', 'IMAGENAME eq cs2.exe'], { timeout: 4000, windowsHide: true },
        (err, stdout) => resolve(!err && String(stdout).toLowerCase().includes('"cs2.exe"')));
    });
  }
  let running = false;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0];
      if (argv0 !== cs2) continue;
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z') running = true;
    } catch {
      // the process ended while we looked
    }
  }
  return Promise.resolve(running);
}

// A console argument in double quotes, with what could end the quote or the
// command removed (player names come from demo files).
function quoted(text) {
  return `"${String(text).replace(/["';\r\n\0-\x1f]/g, '')}"`;
}

// The console commands that watch the plan's player. CS2 locks the observer
// onto a Steam account with the spec_lock_to_accountid setting (the account
// id is the low 32 bits of the SteamID64); a player without one (a bot) is
// chosen by name with spec_player. The lock stays until cleared, so a plan
// without an account clears it first.
function spectate(player) {
  if (player && /^\d{1,20}$/.test(player.id || '')) {
    const account = BigInt(player.id) & 0xffffffffn;
    if (account > 0n) return [`spec_lock_to_accountid ${account}`];
  }
  const clear = 'spec_lock_to_accountid ""';
  return player && player.name ? [clear, `spec_player ${quoted(player.name)}`] : [clear];
}

function validPlan(plan) {
  return plan && Number.isInteger(plan.tick) && plan.tick >= 0;
}

async function main() {
  if (!folder) fail('usage: play-in-cs2.mjs FOLDER');
  const demo = path.resolve(folder, 'match.dem');
  let plan;
  try {
    plan = JSON.parse(fs.readFileSync(path.join(folder, 'plan.json'), 'utf8'));
    fs.accessSync(demo, fs.constants.R_OK);
  } catch (err) {
    fail(`cannot read the plan or the demo: ${err.message}`);
  }
  if (!validPlan(plan)) fail('invalid plan');
  if (!path.isAbsolute(cs2) || !path.isAbsolute(hlae)) fail('CS2_BIN and HLAE_BIN must be absolute paths');
  const hook = path.join(path.dirname(hlae), 'x64', 'AfxHookSource2.dll');
  if (!fs.existsSync(hook)) fail('HLAE hook AfxHookSource2.dll not found');
  if (await gameRunning()) {
    say('BUSY');
    process.exit(0);
  }

  const port = await freePort();
  const password = consolePassword();
  const gameOptions = ['-steam', '-insecure', '-novid', '-console', '-condebug', ...consoleOptions(port, password),
    '+playdemo', `"${demo}"`].join(' ');
  const launcher = spawn(hlae, ['-customLoader', '-noGui', '-autoStart', '-hookDllPath', hook, '-programPath', cs2,
    '-cmdLine', gameOptions], { stdio: ['ignore', 'ignore', 'inherit'], windowsHide: true });
  let launcherFailed = null;
  launcher.on('error', (err) => { launcherFailed = `cannot start HLAE: ${err.message}`; });
  launcher.on('exit', (code) => { if (code !== 0) launcherFailed = `HLAE exited with code ${code}`; });

  const { socket, reason } = await connect(port, password, () => launcherFailed);
  if (!socket) fail(reason);
  runSession(socket, plan);
}

// Connects to the game's console and signs in, retrying while it starts.
// Gives up when the launcher failed, when a game that was seen running has
// gone, or at the limit.
async function connect(port, password, failed) {
  const until = Date.now() + CONNECT_LIMIT_MS;
  let seen = false;
  let missingSince = 0;
  let nextCheck = 0;
  while (Date.now() < until) {
    if (failed()) return { reason: failed() };
    if (Date.now() >= nextCheck) {
      nextCheck = Date.now() + GAME_CHECK_MS;
      if (await gameRunning()) {
        seen = true;
        missingSince = 0;
      } else if (seen) {
        missingSince = missingSince || Date.now();
        if (Date.now() - missingSince >= GAME_GONE_MS) return { reason: 'the game closed before its console opened' };
      }
    }
    const socket = await new Promise((resolve) => {
      const s = net.connect({ port, host: '127.0.0.1' });
      s.once('connect', () => {
        signIn(s, password);
        resolve(s);
      });
      s.once('error', () => { s.destroy(); resolve(null); });
    });
    if (socket) return { socket };
    await new Promise((r) => setTimeout(r, 250));
  }
  return { reason: 'the game console did not open' };
}

function runSession(socket, firstPlan) {
  let output = '';
  let paused = true;
  let closing = false;
  const waiters = [];
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    output = (output + chunk).slice(-65536);
    for (const w of [...waiters]) {
      if (output.includes(w.text)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(true);
      }
    }
  });
  const ended = () => {
    if (!firstLineWritten) say('FAILED the game closed');
    say('CLOSED');
    process.exit(0);
  };
  socket.on('close', ended);
  socket.on('error', () => socket.destroy());

  const send = (commands) => socket.write(`${commands.join('; ')}\n`);
  const waitFor = (text, limit) => new Promise((resolve) => {
    const w = { text, resolve };
    waiters.push(w);
    setTimeout(() => {
      const i = waiters.indexOf(w);
      if (i >= 0) {
        waiters.splice(i, 1);
        resolve(false);
      }
    }, limit);
  });
  let markers = 0;
  const marker = () => `kv_step_${process.pid}_${++markers}`;

  // Goes to the plan's tick and player; resolves whether the game confirmed.
  const position = (plan) => {
    const mark = marker();
    send([`demo_gototick ${plan.tick}`, paused ? 'demo_pause' : 'demo_resume', ...spectate(plan.player), `echo ${mark}`]);
    return waitFor(mark, POSITION_LIMIT_MS);
  };

  (async () => {
    const positioned = await position(firstPlan);
    say(positioned ? 'POSITIONED' : 'OPENED');
    const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    input.on('line', (line) => {
      let command;
      try {
        command = JSON.parse(line);
      } catch {
        process.stderr.write('play-in-cs2: ignored a line that is not JSON\n');
        return;
      }
      switch (command.action) {
        case 'seek':
          if (!validPlan(command.plan)) return;
          position(command.plan).then((ok) => say(ok ? `SEEK ${command.plan.tick}` : `SEEK_UNCONFIRMED ${command.plan.tick}`));
          break;
        case 'play':
          paused = false;
          send(['demo_resume']);
          say('PLAYING');
          break;
        case 'pause':
          paused = true;
          send(['demo_pause']);
          say('PAUSED');
          break;
        case 'rate':
          if (typeof command.rate === 'number' && command.rate > 0 && command.rate <= 16) {
            send([`demo_timescale ${command.rate}`]);
            say(`RATE ${command.rate}`);
          }
          break;
        case 'close':
          close();
          break;
        default:
          process.stderr.write(`play-in-cs2: unknown action ${String(command.action)}\n`);
      }
    });
    input.on('close', close);
  })();

  function close() {
    if (closing) return;
    closing = true;
    say('CLOSING');
    send(['quit']);
    setTimeout(() => process.exit(0), CLOSE_LIMIT_MS).unref();
  }
}

main().catch((err) => fail(err && err.message ? err.message : String(err)));
