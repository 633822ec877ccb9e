// Prints what the independent parser reads from one demo, as one JSON object:
// the header and, for every tick, each player's position, view angles,
// health and team. Used by the decoder's cross-check test.
//   node dump.js DEMO
'use strict';
const { parseHeader, parseTicks } = require('@laihoe/demoparser2');

const demo = process.argv[2];
if (!demo) {
  process.stderr.write('usage: node dump.js DEMO\n');
  process.exit(2);
}
const header = parseHeader(demo);
const rows = parseTicks(demo, ['X', 'Y', 'Z', 'pitch', 'yaw', 'health', 'team_num']);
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
}));
process.stdout.write(JSON.stringify({ header, ticks }) + '\n');
