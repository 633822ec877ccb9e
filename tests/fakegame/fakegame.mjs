// A stand-in for CS2, Steam and HLAE in tests, installed into a temporary game
// folder by tests/app/game/fake_game.h. Each installed program is a small
// shell wrapper that runs this file with its role first:
//
//   game  <game options>   plays cs2.exe: writes console.log (the lines the
//                          service reads), serves its console on -netconport
//                          (under -netconpassword, see below), plays demos,
//                          exits on `quit` or a signal
//   steam -applaunch 730 <game options>   starts the game and exits
//   hlae  -customLoader ... -programPath P -cmdLine "…"   starts P and exits
//
// The wrapper sets KORVANE_FAKE_ROOT (the temporary folder) and runs the game
// with argv[0] set to the cs2.exe path, so process checks see "cs2.exe".
// A test can shape the game through KORVANE_FAKE_ROOT/behaviour.json:
//   { "exitAfterMs": n, "silentConsole": true, "noMapLoad": true, "mapLine": "other",
//     "blockJump": true, "noThrowLog": true, "leaveMapAfterMs": n, "disconnectAfterMs": n,
//     "noConsole": true }
// (noConsole: the game never opens its console port, as a game stuck loading.)
// Every console command the game runs is also appended to
// KORVANE_FAKE_ROOT/commands.log, for tests to see what the scripts sent.
// Only the commands CS2 has are known: "use weapon_…" and
// "spec_player_by_accountid" answer Unknown command, as in the game; "give"
// puts a grenade in the inventory and its slot (slot6 HE, slot7 flashbang,
// slot8 smoke, slot9 decoy, slot10 molotov/incendiary) takes it in hand.
// (blockJump and noThrowLog are read at the moment they matter, so a test may
// change them while the game runs.)
// The console port works as the game's does: started with -netconpassword P,
// a connection must first send the line "PASS P"; before that the game runs
// none of its lines (each is answered "This server is password protected for
// console access. Must send PASS command") and sends it no console output,
// and a wrong PASS logs "Bad password attempt from net console". Without
// -netconpassword every connection may type. (The real game listens on every
// interface, -ip notwithstanding; this stand-in listens on loopback only.)
// The practice console: setpos_exact/setang_exact move and turn the player
// (echoed as "setpos_exact x y z;setang_exact p y r"), getpos_exact prints
// that echo, noclip toggles flight, +jump lifts the player 48 units until
// -jump (unless blockJump), and a grenade held with +attack/+attack2 is
// thrown on the release with the server's sv_throw_ line (noThrowLog
// suppresses it); slot1-slot3 put the grenade away.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';

const root = process.env.KORVANE_FAKE_ROOT;
const gameRoot = path.join(root, 'steamapps', 'common', 'Counter-Strike Global Offensive', 'game');
const cs2 = path.join(gameRoot, 'bin', 'win64', 'cs2.exe');
const csgo = path.join(gameRoot, 'csgo');
const role = process.argv[2];
const args = process.argv.slice(3);

function behaviour() {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'behaviour.json'), 'utf8'));
  } catch {
    return {};
  }
}

// Starts the game detached from the caller, as Steam and HLAE do.
function startGame(gameArgs) {
  const child = spawn(cs2, gameArgs, { detached: true, stdio: 'ignore' });
  child.unref();
}

// Splits a command line the way the game's own parser does: blanks separate,
// double quotes group.
function splitCommandLine(text) {
  const out = [];
  const re = /"([^"]*)"|(\S+)/g;
  let m;
  while ((m = re.exec(text)) !== null) out.push(m[1] !== undefined ? m[1] : m[2]);
  return out;
}

if (role === 'steam') {
  if (args[0] !== '-applaunch' || args[1] !== '730') process.exit(2);
  startGame(args.slice(2));
  process.exit(0);
} else if (role === 'hlae') {
  const at = (name) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : '';
  };
  const hook = at('-hookDllPath');
  if (!hook || !fs.existsSync(hook) || at('-programPath') !== cs2) {
    process.stderr.write('fake HLAE: missing hook or wrong program\n');
    process.exit(3);
  }
  startGame(splitCommandLine(at('-cmdLine')));
  process.exit(0);
} else if (role === 'game') {
  runGame();
} else {
  process.stderr.write(`fake game: unknown role ${role}\n`);
  process.exit(2);
}

function runGame() {
  const rules = behaviour();
  const logPath = path.join(csgo, 'console.log');
  const clients = new Set();
  const state = {
    map: '',
    demo: null, // { file, tick, paused, rate }
    pos: '0.00000 0.00000 0.00000',
    ang: '0.00000 0.00000 0.00000',
    noclip: false,
    weapon: 'knife',
    inventory: new Set(),
    specLock: '',
    armed: false,
    jumping: false,
  };
  const pad = (n) => String(n).padStart(2, '0');
  const stamp = () => {
    const d = new Date();
    return `${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  };
  const condebug = args.includes('-condebug');
  // Console connections that may type and read (all of them without a password).
  const authorized = new Set();
  function print(line, stamped = true) {
    const text = (stamped ? `${stamp()} ${line}` : line) + '\n';
    if (condebug) fs.appendFileSync(logPath, text);
    if (!rules.silentConsole) for (const c of authorized) c.write(text);
  }

  // Where the player is: on the spot, or 48 units above it mid-jump.
  const position = () => {
    if (!state.jumping) return state.pos;
    const [x, y, z] = state.pos.split(' ').map(Number);
    return `${x.toFixed(5)} ${y.toFixed(5)} ${(z + 48).toFixed(5)}`;
  };
  const GRENADES = new Set(['smokegrenade', 'flashbang', 'hegrenade', 'molotov', 'incgrenade', 'decoy']);
  // Settings the scripts and the start options change (the game has them all).
  const SETTINGS = new Set(['con_enable', 'sv_lan', 'game_type', 'game_mode', 'sv_autoexec_mapname_cfg', 'sv_cheats']);
  const GRENADE_SLOTS = {
    slot6: ['hegrenade'], slot7: ['flashbang'], slot8: ['smokegrenade'], slot9: ['decoy'], slot10: ['molotov', 'incgrenade'],
  };
  // The server logs some projectiles under their own names.
  const PROJECTILE = { incgrenade: 'molotov', decoy: 'decoygrenade' };

  const mapFile = (name) => path.join(csgo, 'maps', `${name}.vpk`);
  function loadMap(name) {
    if (rules.noMapLoad) return;
    if (!/^[a-z0-9_]+$/.test(name) || !fs.existsSync(mapFile(name))) {
      print(`Failed to load map ${name}`);
      return;
    }
    state.map = name;
    if (args.includes('-insecure')) print('VAC secure mode disabled.');
    print(`[Client] Map: "${rules.mapLine || name}"`);
    print(`[Client] CL:  Connected to 'loopback:1'`);
    print('World triggered "Round_Start"');
  }

  function playDemo(file) {
    let head = Buffer.alloc(0);
    try {
      const fd = fs.openSync(file, 'r');
      head = Buffer.alloc(8);
      fs.readSync(fd, head, 0, 8, 0);
      fs.closeSync(fd);
    } catch {
      print(`CDemoFile::Open: couldn't open file ${file}`);
      return;
    }
    if (head.toString('latin1') !== 'PBDEMS2\0') {
      print(`${file} is not a CS2 demo`);
      return;
    }
    state.demo = { file, tick: 0, paused: false, rate: 1 };
    print(`Playing demo from ${file}.`);
  }

  // One console command; `text` has no ';'.
  function run(text) {
    const words = splitCommandLine(text.trim());
    if (words.length === 0) return;
    fs.appendFileSync(path.join(root, 'commands.log'), `${text.trim()}\n`);
    const [cmd, ...rest] = words;
    switch (cmd) {
      case 'echo':
        print(rest.join(' '));
        break;
      case 'map':
        loadMap(rest[0] || '');
        break;
      case 'exec':
        print(`execing ${rest[0] || ''}`);
        if (rest[0] === 'korvane_practice_boot.cfg') print('execing korvane_practice.cfg');
        break;
      case 'playdemo':
        playDemo(rest.join(' '));
        break;
      case 'demo_gototick':
        if (state.demo) {
          state.demo.tick = Number.parseInt(rest[0], 10) || 0;
          print(`Demo: goto tick ${state.demo.tick}`);
        }
        break;
      case 'demo_pause':
        if (state.demo) {
          state.demo.paused = true;
          print(`Demo paused at tick ${Math.floor(state.demo.tick)}`);
        }
        break;
      case 'demo_resume':
        if (state.demo) {
          state.demo.paused = false;
          print(`Demo resumed at tick ${Math.floor(state.demo.tick)}`);
        }
        break;
      case 'demo_timescale':
        if (state.demo) {
          state.demo.rate = Number.parseFloat(rest[0]) || 1;
          print(`Demo timescale ${state.demo.rate}`);
        }
        break;
      case 'spec_player':
        print(`Spectating ${rest.join(' ')}`);
        break;
      case 'spec_lock_to_accountid': // a setting: the game prints nothing
        state.specLock = rest[0] || '';
        break;
      case 'setpos_exact':
        state.pos = rest.slice(0, 3).map((v) => Number.parseFloat(v).toFixed(5)).join(' ');
        break;
      case 'setang_exact':
        state.ang = [0, 1, 2].map((i) => Number.parseFloat(rest[i] || '0').toFixed(5)).join(' ');
        print(`setpos_exact ${state.pos};setang_exact ${state.ang}`);
        break;
      case 'getpos_exact':
        print(`setpos_exact ${position()};setang_exact ${state.ang}`);
        break;
      case 'noclip':
        state.noclip = !state.noclip;
        print(`noclip ${state.noclip ? 'ON' : 'OFF'}`);
        break;
      case 'give': {
        // Into the inventory; what is in hand stays there.
        const item = (rest[0] || '').replace(/^weapon_/, '');
        if (GRENADES.has(item)) state.inventory.add(item);
        break;
      }
      case 'slot1':
      case 'slot2':
      case 'slot3':
        state.weapon = 'knife';
        state.armed = false;
        break;
      case 'slot6':
      case 'slot7':
      case 'slot8':
      case 'slot9':
      case 'slot10': {
        const inSlot = GRENADE_SLOTS[cmd].find((g) => state.inventory.has(g));
        if (inSlot) {
          state.weapon = inSlot;
          state.armed = false;
        }
        break;
      }
      case '+jump':
        if (!behaviour().blockJump) state.jumping = true;
        break;
      case '-jump':
        state.jumping = false;
        break;
      case '+duck':
      case '-duck':
        break;
      case '+attack':
      case '+attack2':
        state.armed = GRENADES.has(state.weapon);
        break;
      case '-attack':
      case '-attack2': {
        if (!state.armed) break;
        state.armed = false;
        const thrown = state.weapon; // out of the hand and the inventory
        state.inventory.delete(thrown);
        state.weapon = 'knife';
        if (behaviour().noThrowLog) break;
        const d = new Date();
        const date = `${pad(d.getMonth() + 1)}/${pad(d.getDate())}/${d.getFullYear()} - ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
        print(`[Server] L ${date}: "Player<2><[U:1:1]><CT>" sv_throw_${PROJECTILE[thrown] || thrown} ${position()} 0.00000 0.00000 0.00000`);
        break;
      }
      case 'disconnect':
        print('[Client] Disconnected from server: Disconnect');
        break;
      case 'quit':
      case 'exit':
        quit(0);
        break;
      default:
        if (SETTINGS.has(cmd)) break; // settings change silently
        print(`Unknown command "${cmd}"`);
    }
  }

  function runLine(line) {
    for (const part of line.split(';')) run(part);
  }

  function quit(code) {
    print('Shutting down');
    for (const c of clients) c.destroy();
    process.exit(code);
  }

  process.on('SIGTERM', () => quit(0));
  process.on('SIGINT', () => quit(0));

  // The start: the options first, then the +commands in order.
  print(`Command line: ${args.join(' ')}`, false);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : null;
  };
  const port = Number.parseInt(option('-netconport') || '0', 10);
  const password = option('-netconpassword');
  if (port > 0 && !rules.noConsole) {
    const server = net.createServer((socket) => {
      clients.add(socket);
      if (password === null) authorized.add(socket);
      const gone = () => {
        clients.delete(socket);
        authorized.delete(socket);
      };
      let pending = '';
      socket.setEncoding('utf8');
      socket.on('data', (chunk) => {
        pending += chunk;
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const line = pending.slice(0, nl).replace(/\r$/, '');
          pending = pending.slice(nl + 1);
          if (line.startsWith('PASS ')) {
            if (line.slice(5) === password) {
              authorized.add(socket);
            } else {
              authorized.delete(socket);
              print('Bad password attempt from net console');
            }
          } else if (authorized.has(socket)) {
            runLine(line);
          } else if (line.length > 0) {
            socket.write('This server is password protected for console access. Must send PASS command\n\r');
          }
        }
      });
      socket.on('close', gone);
      socket.on('error', gone);
    });
    server.listen(port, '127.0.0.1');
  }
  const commands = [];
  for (let i = 0; i < args.length; i++) {
    if (!args[i].startsWith('+')) continue;
    const words = [args[i].slice(1)];
    while (i + 1 < args.length && !/^[+-]/.test(args[i + 1])) words.push(args[++i]);
    commands.push(words);
  }
  for (const words of commands) {
    if (words[0] === 'echo') print(`+echo ${words.slice(1).join(' ')}`, false);
    run(words.map((w) => (/\s/.test(w) ? `"${w}"` : w)).join(' '));
  }

  // The demo advances at 64 ticks a second times its rate.
  setInterval(() => {
    if (state.demo && !state.demo.paused) state.demo.tick += 6.4 * state.demo.rate;
  }, 100);
  if (rules.exitAfterMs > 0) setTimeout(() => quit(0), rules.exitAfterMs);
  if (rules.leaveMapAfterMs > 0) setTimeout(() => print('[Client] Map: "de_leftmap"'), rules.leaveMapAfterMs);
  if (rules.disconnectAfterMs > 0) setTimeout(() => run('disconnect'), rules.disconnectAfterMs);
}
