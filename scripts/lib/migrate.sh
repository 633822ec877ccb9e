# shellcheck shell=bash
# The first start of the local edition on a data folder an earlier version
# made: its PostgreSQL cluster (DATA_DIR/pg) korvane takes on by itself; its
# objects lived in a Ceph store (DATA_DIR/store) and are copied here, once,
# into the folder store (DATA_DIR/objects).
#
# Sourced by scripts/run (after deps.sh and store.sh). Functions:
#   migrate_old_store DATA_DIR KORVANE
#       When DATA_DIR/store holds an earlier version's store that was not
#       copied yet: starts its gateway once, copies the bucket (OLD_S3_BUCKET,
#       default cs2-private) with `KORVANE storage-copy --verify`, stops the
#       gateway and marks the store as copied. The old store is left as it
#       was; the player removes it when no longer needed. Returns non-zero
#       (and says so) when the copy did not complete; a later call resumes it.

migrate_old_store() {
  local data="$1" bin="$2"
  local old="$data/store" marker="$data/store/korvane-copied-to-objects"
  [ -f "$old/fsid" ] || return 0
  [ -f "$marker" ] && return 0
  echo "copying the objects of the earlier version's store ($old) into $data/objects; this happens once" >&2
  if ! (
    set -e
    store_start "$old" bluestore "$(free_port)" >/dev/null
    trap 'store_stop "$old" >/dev/null 2>&1' EXIT
    env -u S3_ENDPOINT -u S3_ACCESS_KEY -u S3_SECRET_KEY -u S3_BUCKET \
      FROM_S3_ENDPOINT="$S3_ENDPOINT" FROM_S3_ACCESS_KEY="$S3_ACCESS_KEY" FROM_S3_SECRET_KEY="$S3_SECRET_KEY" \
      FROM_S3_REGION="${S3_REGION:-us-east-1}" FROM_S3_BUCKET="${OLD_S3_BUCKET:-cs2-private}" \
      STORAGE_PROVIDER=folder STORAGE_DIR="$data/objects" DATA_DIR="$data" "$bin" storage-copy --verify
  ); then
    echo "the copy did not complete; $old is untouched, and the next start goes on where this one stopped" >&2
    return 1
  fi
  date -u +%Y-%m-%dT%H:%M:%SZ >"$marker"
  echo "copied; the earlier store stays in $old until you remove it (rm -rf '$old')" >&2
}
