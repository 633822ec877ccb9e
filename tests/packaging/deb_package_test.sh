#!/usr/bin/env bash
# Builds the package, checks what it declares and holds, verifies its systemd
# units, unpacks it into a throw-away root and runs the installed program there.
set -euo pipefail
src="$1"
bin="$2"
work="$(mktemp -d /tmp/korvane-deb-test.XXXXXX)"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "${db:-}" ]; then psql -X -q "$KORVANE_TEST_PG_ADMIN_URL" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$(cd "$src" && KORVANE_BUILD_DIR="$bin" KORVANE_DEB_OUT="$work/out" KORVANE_VERSION=1.0.0~test scripts/package-deb)"
[ "$(basename "$deb")" = "korvane_1.0.0~test_amd64.deb" ] || fail "package name $deb"

info="$(dpkg-deb --info "$deb")"
for want in "Package: korvane" "Architecture: amd64" "libpq5" "libcurl4" "adduser" "Recommends: nodejs"; do
  grep -qF "$want" <<<"$info" || fail "control lacks '$want'"$'\n'"$info"
done

contents="$(dpkg-deb --contents "$deb")"
for path in ./usr/bin/korvane ./usr/share/korvane/web/dist/index.html ./usr/share/korvane/scripts/render.mjs \
    ./usr/share/korvane/scripts/render/node_modules/playwright-core/package.json \
    ./lib/systemd/system/korvane-api.service ./lib/systemd/system/korvane-worker@.service \
    ./lib/systemd/system/korvane-storage-init.service ./etc/korvane/korvane.env; do
  grep -qE " ${path//./\\.}( |$)" <<<"$contents" || fail "package lacks $path"
done
grep -E " \./etc/korvane/korvane\.env$" <<<"$contents" | grep -q '^-rw-r-----' || fail "settings file is not 0640"
grep -q '^/etc/korvane/korvane.env$' <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) || fail "settings file is not a conffile"

root="$work/root"
dpkg-deb -x "$deb" "$root"
# The settings file names settings only: every secret-bearing line is a comment.
if grep -E '^[[:space:]]*[A-Z_]*(KEY|SECRET|PASSWORD|TOKEN|DATABASE_URL)[A-Z_]*=.' "$root/etc/korvane/korvane.env"; then
  fail "the settings file ships a secret"
fi

# Units: systemd's own checker on the unpacked tree (so /usr/bin/korvane
# exists), with this system's own units beside ours for the targets they name.
# Any complaint counts, warnings about unknown keys included.
verify_root="$work/verify"
cp -a "$root" "$verify_root"
cp -rn /lib/systemd/system/. "$verify_root/lib/systemd/system/"
for name in korvane-api.service korvane-worker@.service korvane-storage-init.service; do
  out="$(SYSTEMD_LOG_LEVEL=info systemd-analyze verify --root="$verify_root" "$verify_root/lib/systemd/system/$name" 2>&1)" ||
    fail "systemd-analyze verify $name:"$'\n'"$out"
  [ -z "$out" ] || fail "systemd-analyze verify $name:"$'\n'"$out"
  grep -q '^ProtectSystem=strict$' "$root/lib/systemd/system/$name" || fail "$name is not ProtectSystem=strict"
  grep -q '^NoNewPrivileges=yes$' "$root/lib/systemd/system/$name" || fail "$name lacks NoNewPrivileges"
done

# The installed program from the unpacked root, against the suite's engines.
[ -n "${KORVANE_TEST_PG_ADMIN_URL:-}" ] && [ -n "${S3_ENDPOINT:-}" ] || { echo "engines not set; skipping the run"; exit 0; }
db="deb_$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
psql -X -q "$KORVANE_TEST_PG_ADMIN_URL" -c "CREATE DATABASE $db" >/dev/null
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
db_url="${KORVANE_TEST_PG_ADMIN_URL%/*}/$db"
mkdir -p "$work/state"
(cd "$work/state" && exec env -u DATABASE_URL APP_MODE=public DATABASE_URL="$db_url" LISTEN_ADDR="127.0.0.1:$port" \
  WORK_DIR="$work/state" DIST_DIR="$root/usr/share/korvane/web/dist" \
  RENDER_SCRIPT="$root/usr/share/korvane/scripts/render.mjs" PUBLIC_SITE_URL="http://127.0.0.1:$port" \
  COOKIE_SECURE=false "$root/usr/bin/korvane") >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 150); do
  if "$root/usr/bin/korvane" healthcheck "http://127.0.0.1:$port/api/health" >/dev/null 2>&1; then break; fi
  kill -0 "$service_pid" 2>/dev/null || fail "the installed program stopped: $(cat "$work/service.log")"
  sleep 0.2
done
"$root/usr/bin/korvane" healthcheck "http://127.0.0.1:$port/api/health" || fail "no health answer: $(cat "$work/service.log")"
curl -fsS "http://127.0.0.1:$port/" | grep -qi '<html' || fail "the installed front end is not served"
kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=""
[ "$code" = 0 ] || fail "the service exited $code on SIGTERM: $(tail -5 "$work/service.log")"
echo "deb package: $(du -h "$deb" | cut -f1), $(grep -c . <<<"$contents") entries, installed program served and stopped"
