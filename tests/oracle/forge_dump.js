// Prints what the independent parser reads from a forged demo, as one JSON
// object: per-tick player rows and the events the forge tests compare.
//   node forge_dump.js DEMO
'use strict';
const { parseTicks, parseEvents } = require('@laihoe/demoparser2');

const demo = process.argv[2];
if (!demo) {
  process.stderr.write('usage: node forge_dump.js DEMO\n');
  process.exit(2);
}
const rows = parseTicks(demo, ['X', 'Y', 'Z', 'pitch', 'yaw', 'health', 'team_num', 'active_weapon_name']);
const ticks = rows.map((r) => ({
  tick: r.tick,
  steamid: String(r.steamid),
  name: r.name,
  x: r.X,
  y: r.Y,
  z: r.Z,
  pitch: r.pitch,
  yaw: r.yaw,
  health: r.health,
  team: r.team_num,
  weapon: r.active_weapon_name,
}));
const wanted = ['round_start', 'round_freeze_end', 'round_end', 'round_officially_ended', 'player_hurt', 'player_death',
  'weapon_fire', 'bomb_planted', 'bomb_defused', 'smokegrenade_detonate'];
const events = parseEvents(demo, wanted).map((e) => ({
  name: e.event_name,
  tick: e.tick,
  user: e.user_steamid == null ? null : String(e.user_steamid),
  attacker: e.attacker_steamid == null ? null : String(e.attacker_steamid),
  winner: e.winner,
  headshot: e.headshot,
  weapon: e.weapon,
  dmg_health: e.dmg_health,
  hitgroup: e.hitgroup,
}));
process.stdout.write(JSON.stringify({ ticks, events }) + '\n');
