#!/usr/bin/env bash
# Our demo reading against the independent npm parser on the forged full match,
# in one run: decoder + game state per-tick extraction (and the replay parse)
# versus demoparser2's parseTicks of X, Y, Z, pitch, yaw, health and active
# weapon for all players. Medians of RUNS runs each; prints the ratios and our
# peak memory.
#   tools/bench/parse_bench.sh [RUNS]      (KORVANE_BUILD_DIR defaults to build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-3}"
cmake --build "$build" -j2 --target korvane-bench-parse korvane-forge >/dev/null
(cd "$root/tests/oracle" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error >/dev/null)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
demo="$work/full-match.dem"
"$build/korvane-forge" --full-match 1 "$root/../shared/demos/14160.dem" "$demo" >/dev/null
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1)"

ticks="$("$build/korvane-bench-parse" ticks "$demo" "$runs")"
parse="$("$build/korvane-bench-parse" parse "$demo" "$runs")"
peer="$(cd "$root/tests/oracle" && node -e '
const { parseTicks } = require("@laihoe/demoparser2");
const runs = Number(process.argv[2]); const times = []; let n = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  n = parseTicks(process.argv[1], ["X", "Y", "Z", "pitch", "yaw", "health", "active_weapon_name"]).length;
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ mode: "demoparser2", runs, items: n, medianMs: times[Math.floor(runs / 2)],
  peakRssKb: Math.round(process.resourceUsage().maxRSS) }));
' "$demo" "$runs")"
echo "ours (ticks): $ticks"
echo "ours (parse): $parse"
echo "peer:         $peer"
python3 - "$ticks" "$parse" "$peer" <<'PY'
import json, sys
ticks, parse, peer = (json.loads(a) for a in sys.argv[1:])
print("time ratio ticks/peer: %.2f" % (ticks["medianMs"] / peer["medianMs"]))
print("time ratio parse/peer: %.2f" % (parse["medianMs"] / peer["medianMs"]))
print("peak memory ours: ticks %.0f MB, parse %.0f MB" % (ticks["peakRssKb"] / 1024, parse["peakRssKb"] / 1024))
PY
