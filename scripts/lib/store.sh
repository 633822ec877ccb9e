# shellcheck shell=bash
# A private single-node Ceph cluster with a RADOS gateway, our local S3 store.
#
# Sourced by scripts/run and scripts/test. Functions:
#   store_start DIR MODE PORT
#       MODE bluestore: the cluster lives under DIR (one monitor, one OSD whose
#                       bluestore sits on a sparse file) and is reused by later
#                       starts, so objects survive restarts.
#       MODE memstore:  a throw-away cluster kept in the OSD's memory; whatever
#                       DIR held from an earlier start is wiped first.
#       Starts the monitor, the OSD and the gateway (beast on 127.0.0.1:PORT),
#       makes sure the gateway user exists (its keys are generated once and kept
#       in DIR), waits until the gateway answers, and exports
#         S3_ENDPOINT S3_ACCESS_KEY S3_SECRET_KEY S3_REGION
#   store_add_gateway DIR NAME PORT
#       Starts another gateway of the running cluster on 127.0.0.1:PORT.
#   store_stop DIR
#       Stops every daemon started under DIR (gateways, OSD, monitor).
#
# Every daemon binds 127.0.0.1 only. The monitor listens on PORT+1 unless
# KORVANE_STORE_MON_PORT says otherwise; the port chosen at creation is kept in
# DIR because it is written into the cluster's monitor map. The OSD takes free
# ports from Ceph's usual 6800-7300 range, so two clusters (a run and a test
# suite) can live side by side. Authentication is cephx with keys kept in DIR.
#
# Daemons run in the foreground of their own session (setsid), so a Ctrl-C
# meant for the caller does not reach them; the caller's trap calls store_stop,
# which stops them in the right order. Their pids are kept in DIR/run.

_store_log() { echo "store: $*" >&2; }

# Prints a random string of N characters from the class SET.
_store_random() {
  local n="$1" set="$2" out=""
  while [ "${#out}" -lt "$n" ]; do
    out+="$(head -c 256 /dev/urandom | tr -dc "$set")"
  done
  echo "${out:0:$n}"
}

# Runs the ceph tool against the cluster in DIR with a bounded wait.
_store_ceph() {
  local dir="$1"
  shift
  timeout 60 ceph -c "$dir/ceph.conf" --connect-timeout 30 "$@"
}

_store_write_conf() {
  local dir="$1" mode="$2" port="$3" fsid="$4" mon_port="$5"
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr2 = false
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
auth allow insecure global id reclaim = false
mon warn on insecure global id reclaim allowed = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
debug ms = 0
# One OSD holds everything: single replicas, placement on one host, few PGs.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 2
mon data avail crit = 1
# Kept small: this is a development store on a shared machine.
osd memory target = 939524096
rgw thread pool size = 32
rgw cache lru size = 1000

[mon.a]
mon data = $dir/mon
keyring = $dir/mon/keyring

[osd.0]
osd data = $dir/osd
keyring = $dir/osd/keyring
osd objectstore = $mode
osd op num shards = 2
osd op num threads per shard = 1
memstore device bytes = 8589934592
bluestore block create = true
bluestore block size = 21474836480
bluestore cache autotune = false
bluestore cache size = 134217728
osd crush update on start = true

[client.admin]
keyring = $dir/admin.keyring

[client.rgw.korvane]
keyring = $dir/rgw.keyring
rgw data = $dir/rgw
# Without it a response written as a head and then a body (listings, the
# answer to completing an upload) waits for the client's delayed ACK: 40 ms.
rgw frontends = beast endpoint=127.0.0.1:$port tcp_nodelay=1
rgw enable usage log = false
rgw dns name =
# Space of removed objects' data comes back when the gateway's collector has
# run; by default it waits two hours, longer than a whole test run, and a
# memory store fills up with what tests already removed.
rgw gc obj min wait = 60
rgw gc processor period = 30
rgw gc processor max time = 30
EOF
}

# Starts a daemon in its own session and records its pid in DIR/run/NAME.pid.
_store_spawn() {
  local dir="$1" name="$2"
  shift 2
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/run/$name.pid"
}

# True when the daemon NAME recorded in DIR/run still runs. The command line
# is checked too: after a reboot a stale pid may belong to someone else.
_store_alive() {
  local dir="$1" name="$2" pid
  [ -s "$dir/run/$name.pid" ] || return 1
  pid="$(cat "$dir/run/$name.pid")"
  kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/ceph.conf"
}

# Creates the monitor and the cluster's keys (first start only).
_store_create_mon() {
  local dir="$1" fsid="$2" mon_port="$3"
  ceph-authtool --create-keyring "$dir/mon.seed.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null &&
    ceph-authtool --create-keyring "$dir/admin.keyring" --gen-key -n client.admin \
      --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null &&
    ceph-authtool "$dir/mon.seed.keyring" --import-keyring "$dir/admin.keyring" >/dev/null &&
    monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null &&
    ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" \
      --keyring "$dir/mon.seed.keyring" >>"$dir/log/mkfs.out" 2>&1 || {
    _store_log "creating the monitor failed; see $dir/log/mkfs.out"
    return 1
  }
  rm -f "$dir/mon.seed.keyring"
}

# Registers OSD 0 with the monitor and formats its store (first start only).
_store_create_osd() {
  local dir="$1" uuid key
  uuid="$(cat /proc/sys/kernel/random/uuid)"
  key="$(ceph-authtool --gen-print-key)"
  mkdir -p "$dir/osd"
  echo "{\"cephx_secret\": \"$key\"}" >"$dir/osd/secrets.json"
  _store_ceph "$dir" osd new "$uuid" 0 -i "$dir/osd/secrets.json" >/dev/null &&
    ceph-authtool --create-keyring "$dir/osd/keyring" --name osd.0 --add-key "$key" >/dev/null &&
    echo "$key" | ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" --monmap "$dir/monmap" \
      --keyfile - >>"$dir/log/mkfs.out" 2>&1 || {
    _store_log "creating the OSD failed; see $dir/log/mkfs.out"
    return 1
  }
  rm -f "$dir/osd/secrets.json"
}

# The gateway's own cephx key (first start only).
_store_create_rgw_key() {
  local dir="$1"
  _store_ceph "$dir" auth get-or-create client.rgw.korvane mon 'allow rw' osd 'allow rwx' \
    -o "$dir/rgw.keyring" >/dev/null || {
    _store_log "creating the gateway key failed"
    return 1
  }
}

# Waits until the monitor answers.
_store_wait_mon() {
  local dir="$1" i
  for ((i = 0; i < 120; i++)); do
    if timeout 10 ceph -c "$dir/ceph.conf" --connect-timeout 5 mon stat >/dev/null 2>&1; then
      return 0
    fi
    _store_alive "$dir" mon || break
    sleep 0.5
  done
  _store_log "the monitor did not come up; see $dir/log/mon.a.log"
  return 1
}

# Waits until OSD 0 is up in the cluster map.
_store_wait_osd() {
  local dir="$1" i
  for ((i = 0; i < 240; i++)); do
    if _store_ceph "$dir" osd dump 2>/dev/null | grep -q '^osd\.0 up'; then
      return 0
    fi
    _store_alive "$dir" osd || break
    sleep 0.5
  done
  _store_log "the OSD did not come up; see $dir/log/osd.0.log"
  return 1
}

# Makes sure the gateway user exists with the keys kept in DIR.
_store_ensure_user() {
  local dir="$1" access secret
  if [ ! -s "$dir/s3.keys" ]; then
    access="$(_store_random 20 'A-Z0-9')"
    secret="$(_store_random 40 'A-Za-z0-9')"
    (umask 077 && printf '%s %s\n' "$access" "$secret" >"$dir/s3.keys")
  fi
  read -r access secret <"$dir/s3.keys"
  local admin=(timeout 120 radosgw-admin -c "$dir/ceph.conf" -n client.admin --keyring "$dir/admin.keyring")
  if ! "${admin[@]}" user info --uid=korvane >/dev/null 2>&1; then
    "${admin[@]}" user create --uid=korvane --display-name=korvane \
      --access-key="$access" --secret-key="$secret" >>"$dir/log/admin.out" 2>&1 || {
      _store_log "creating the gateway user failed; see $dir/log/admin.out"
      return 1
    }
  fi
  S3_ACCESS_KEY="$access"
  S3_SECRET_KEY="$secret"
}

_store_wait_gateway() {
  local dir="$1" port="$2" i code
  for ((i = 0; i < 240; i++)); do
    code="$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$port/" 2>/dev/null)"
    if [ -n "$code" ] && [ "$code" != 000 ]; then
      return 0
    fi
    _store_alive "$dir" rgw || break
    sleep 0.25
  done
  _store_log "the gateway did not answer on 127.0.0.1:$port; see $dir/log/client.rgw.korvane.log"
  return 1
}

store_start() {
  local dir="$1" mode="$2" port="$3"
  if [ -z "$dir" ] || [ -z "$port" ] || { [ "$mode" != bluestore ] && [ "$mode" != memstore ]; }; then
    echo "usage: store_start DIR bluestore|memstore PORT" >&2
    return 2
  fi
  mkdir -p "$dir" && dir="$(cd "$dir" && pwd)" || return 1
  store_stop "$dir"
  if [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/fsid" ]; then
    _store_log "$dir holds something else than a store; refusing to use it"
    return 1
  fi
  if [ "$mode" = memstore ] || [ ! -f "$dir/created" ] || [ "$(cat "$dir/mode" 2>/dev/null)" != "$mode" ]; then
    # A memstore cluster lost its objects with its OSD, a half-made cluster is
    # of no use, and one of the other kind is not ours to reuse: start afresh.
    find "$dir" -mindepth 1 -delete
  fi
  mkdir -p "$dir/run" "$dir/log" "$dir/rgw"
  chmod 700 "$dir"

  local fresh=0 fsid mon_port
  if [ ! -s "$dir/fsid" ]; then
    fresh=1
    cat /proc/sys/kernel/random/uuid >"$dir/fsid"
    echo "$mode" >"$dir/mode"
    echo "${KORVANE_STORE_MON_PORT:-$((port + 1))}" >"$dir/mon.port"
  fi
  fsid="$(cat "$dir/fsid")"
  mon_port="$(cat "$dir/mon.port")"
  # Rewritten at every start so that the gateway can move to another port.
  _store_write_conf "$dir" "$mode" "$port" "$fsid" "$mon_port"

  if [ "$fresh" = 1 ]; then
    _store_create_mon "$dir" "$fsid" "$mon_port" || return 1
  fi
  _store_spawn "$dir" mon ceph-mon -f -c "$dir/ceph.conf" -i a
  _store_wait_mon "$dir" || return 1

  if [ "$fresh" = 1 ]; then
    _store_create_osd "$dir" || return 1
    _store_create_rgw_key "$dir" || return 1
  fi
  _store_spawn "$dir" osd ceph-osd -f -c "$dir/ceph.conf" -i 0
  _store_wait_osd "$dir" || return 1

  _store_ensure_user "$dir" || return 1
  _store_spawn "$dir" rgw radosgw -f -c "$dir/ceph.conf" -n client.rgw.korvane
  _store_wait_gateway "$dir" "$port" || return 1
  touch "$dir/created"

  export S3_ENDPOINT="http://127.0.0.1:$port"
  export S3_ACCESS_KEY S3_SECRET_KEY
  export S3_REGION=us-east-1
}

# Sends SIGTERM to the daemon NAME and waits up to 30 s before killing it.
_store_stop_one() {
  local dir="$1" name="$2" pid i
  [ -s "$dir/run/$name.pid" ] || return 0
  pid="$(cat "$dir/run/$name.pid")"
  if _store_alive "$dir" "$name"; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 300; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      _store_log "$name did not stop in time; killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  rm -f "$dir/run/$name.pid"
}

# Starts one more gateway (client.rgw.NAME) of the running cluster in DIR on
# 127.0.0.1:PORT, with a key of its own made on first use: several gateways
# over one cluster, as a site runs them behind a load balancer.
store_add_gateway() {
  local dir="$1" name="$2" port="$3"
  dir="$(cd "$dir" && pwd)"
  if ! grep -q "^\[client.rgw.$name\]" "$dir/ceph.conf"; then
    cat >>"$dir/ceph.conf" <<EOF2

[client.rgw.$name]
keyring = $dir/rgw-$name.keyring
rgw data = $dir/rgw-$name
rgw frontends = beast endpoint=127.0.0.1:$port tcp_nodelay=1
rgw enable usage log = false
rgw dns name =
EOF2
  fi
  mkdir -p "$dir/rgw-$name"
  if [ ! -s "$dir/rgw-$name.keyring" ]; then
    _store_ceph "$dir" auth get-or-create "client.rgw.$name" mon 'allow rw' osd 'allow rwx' \
      -o "$dir/rgw-$name.keyring" >/dev/null || return 1
  fi
  _store_spawn "$dir" "rgw-$name" radosgw -f -c "$dir/ceph.conf" -n "client.rgw.$name"
  local i code
  for ((i = 0; i < 240; i++)); do
    code="$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$port/" 2>/dev/null || true)"
    if [ -n "$code" ] && [ "$code" != 000 ]; then return 0; fi
    _store_alive "$dir" "rgw-$name" || break
    sleep 0.25
  done
  _store_log "the gateway $name did not answer on 127.0.0.1:$port"
  return 1
}

store_stop() {
  local dir="$1" extra
  if [ -z "$dir" ] || [ ! -d "$dir/run" ]; then
    return 0
  fi
  dir="$(cd "$dir" && pwd)"
  for extra in "$dir"/run/rgw-*.pid; do
    [ -e "$extra" ] || continue
    extra="$(basename "$extra" .pid)"
    _store_stop_one "$dir" "$extra"
  done
  _store_stop_one "$dir" rgw
  _store_stop_one "$dir" osd
  _store_stop_one "$dir" mon
}
