#!/usr/bin/env bash
# Our demo reading against the independent npm parser on the forged full match,
# in one run: decoder + game state per-tick extraction (and the replay parse)
# versus demoparser2's parseTicks of X, Y, Z, pitch, yaw, health and active
# weapon for all players, and versus its parseEvents of the round, kill and
# hurt events alone. Also the decoder's throughput (every entity update
# applied, one core) on the real recordings and on the forged match. Medians
# of RUNS runs each; prints the ratios and peak memory.
#   tools/bench/parse_bench.sh [RUNS]      (KORVANE_BUILD_DIR defaults to build;
#                                           KORVANE_SKIP_BUILD=1 uses the built tools as they are;
#                                           KORVANE_DEMOS_DIR defaults to the build's, else ../shared/demos)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-3}"
demos="${KORVANE_DEMOS_DIR:-$(sed -n 's/^KORVANE_DEMOS_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null)}"
demos="${demos:-$root/../shared/demos}"
if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  cmake --build "$build" -j2 --target korvane-bench-parse korvane-bench-demo korvane-forge >/dev/null
fi
(cd "$root/tests/oracle" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error >/dev/null)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
demo="$work/full-match.dem"
"$build/korvane-forge" --full-match 1 "$demos/14160.dem" "$demo" >/dev/null
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1)"

echo "decoder throughput (one core):"
"$build/korvane-bench-demo" --runs "$runs" "$demos"/*.dem "$demo"

ticks="$("$build/korvane-bench-parse" ticks "$demo" "$runs")"
parse="$("$build/korvane-bench-parse" parse "$demo" "$runs")"
# One node process per reading, so each peak memory is its own.
peer() {
  (cd "$root/tests/oracle" && node -e '
const { parseTicks, parseEvents } = require("@laihoe/demoparser2");
const [demo, runs, what] = [process.argv[1], Number(process.argv[2]), process.argv[3]];
const read = what === "ticks"
  ? () => parseTicks(demo, ["X", "Y", "Z", "pitch", "yaw", "health", "active_weapon_name"]).length
  : () => parseEvents(demo, ["round_start", "round_end", "player_death", "player_hurt"]).length;
const times = []; let n = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  n = read();
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ mode: "demoparser2 " + what, runs, items: n, medianMs: times[Math.floor(runs / 2)],
  peakRssKb: Math.round(process.resourceUsage().maxRSS) }));
' "$demo" "$runs" "$1")
}
peer_ticks="$(peer ticks)"
peer_events="$(peer events)"
echo "ours (ticks):  $ticks"
echo "ours (parse):  $parse"
echo "peer (ticks):  $peer_ticks"
echo "peer (events): $peer_events"
python3 - "$ticks" "$parse" "$peer_ticks" "$peer_events" <<'PY'
import json, sys
ticks, parse, peer_ticks, peer_events = (json.loads(a) for a in sys.argv[1:])
print("time ratio ticks/peer ticks:  %.2f" % (ticks["medianMs"] / peer_ticks["medianMs"]))
print("time ratio parse/peer ticks:  %.2f" % (parse["medianMs"] / peer_ticks["medianMs"]))
print("time ratio parse/peer events: %.2f" % (parse["medianMs"] / peer_events["medianMs"]))
print("peak memory: ours ticks %.0f MB, ours parse %.0f MB, peer ticks %.0f MB, peer events %.0f MB" % (
    ticks["peakRssKb"] / 1024, parse["peakRssKb"] / 1024, peer_ticks["peakRssKb"] / 1024, peer_events["peakRssKb"] / 1024))
PY
