# shellcheck shell=bash
# Installs what the project needs from Debian's archive, only when missing.
# Sourced by scripts/run and scripts/test. Uses sudo when not run as root.

KORVANE_DEBIAN_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl
  libboost-dev libssl-dev libpq-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev
  libsnappy-dev libcrypt-dev zlib1g-dev libdeflate-dev libicu-dev libbz2-dev libzip-dev
  liblz4-dev libspng-dev
  libgtest-dev libgmock-dev
  prometheus-cpp-dev prometheus
  clang libclang-rt-14-dev
  postgresql-15 postgresql-client-15
  radosgw ceph-mon ceph-osd ceph-common
  wrk nginx-light
  chromium fonts-wqy-microhei
  ffmpeg
  xvfb
)

_deps_sudo() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_deps() {
  local missing=() pkg
  for pkg in "${KORVANE_DEBIAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    _deps_sudo apt-get update -qq
    _deps_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
  # Debian's packages start their daemons where an init system runs; the project
  # starts its own private instances instead, so stop any that came up.
  if command -v service >/dev/null 2>&1; then
    _deps_sudo service nginx stop >/dev/null 2>&1 || true
    _deps_sudo service prometheus stop >/dev/null 2>&1 || true
  fi
}

# Picks a free TCP port on 127.0.0.1.
free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Installs the web front end's packages (only when package-lock.json changed
# since the last install) and builds it into ROOT/web/dist.
build_web() {
  local web="$1/web" out
  if ! cmp -s "$web/package-lock.json" "$web/node_modules/.korvane-installed-lock" 2>/dev/null; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$web/package-lock.json" "$web/node_modules/.korvane-installed-lock"
  fi
  if ! out="$(cd "$web" && npm run --silent build 2>&1)"; then
    echo "$out" >&2
    return 1
  fi
}

# Installs the tactical renderer's browser driver (scripts/render, pinned by
# its lockfile), only when the lockfile changed since the last install.
install_render() {
  local dir="$1/scripts/render"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.korvane-installed-lock" 2>/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.korvane-installed-lock"
  fi
}

# Configures and builds into DIR with the given extra CMake arguments.
build_project() {
  local root="$1" dir="$2"
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="${KORVANE_BUILD_TYPE:-Release}" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}
