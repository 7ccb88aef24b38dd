#!/usr/bin/env bash
# Git LFS: COUNT (default 50) generated repositories that share the same
# OBJECTS (default 200) LFS objects of SIZE_KIB (default 1024) KiB, their
# repositories already backed up with kept mirrors. The first run with
# BACKUP_LFS=true (which fetches each repository's objects into its mirror
# with git lfs and stores every object once) against "git lfs fetch --all"
# in a fresh bare clone of each repository at the same concurrency (5);
# target at most 1.2x. Then the disk the stored objects use against their
# unique size (target at most 1.05x), and an unchanged run, which must
# fetch no object.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-50}
OBJECTS=${OBJECTS:-200}
SIZE_KIB=${SIZE_KIB:-1024}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-lfs-XXXXXX)
echo "generating $COUNT repositories sharing $OBJECTS LFS objects of $SIZE_KIB KiB..."
start_fakehub "$work" --repos "$work/github" --generate "$COUNT" --lfs "$OBJECTS:$SIZE_KIB"
worker_env
backup_once

for i in $(seq -f %04g 1 "$COUNT"); do echo "$url/sample/repo-$i.git"; done > "$work/remotes"
# One repository: a bare clone and all of its history's LFS objects.
fetch_one() {
  local dir=$2/$(basename "$1")
  git clone --bare --quiet "$1" "$dir" && git -C "$dir" lfs fetch --all > /dev/null
}
export -f fetch_one
baseline() {
  xargs -P5 -I{} bash -c 'fetch_one "$@"' _ {} "$work/clones" < "$work/remotes"
}
worker() {
  BACKUP_LFS=true BACKUP_LOCAL_DIR="$work/run/archives" DB_PATH="$work/run/state.db" \
    /usr/bin/time -f '%M' -o "$work/rss" "$bin" run 2> "$work/log"
}
# Each side starts with the other's files removed and the disk written
# back, so that neither pays for the other's writes: each writes 10 GB.
best_base=999999; best_worker=999999; peak=0
for round in 1 2 3; do
  rm -rf "$work/clones" "$work/run"; mkdir -p "$work/clones"; cp -a "$work/base" "$work/run"; sync
  t0=$(date +%s.%N); baseline; t1=$(date +%s.%N)
  rm -rf "$work/clones"; sync
  t2=$(date +%s.%N); worker; t3=$(date +%s.%N)
  sync
  b=$(echo "$t1 - $t0" | bc); w=$(echo "$t3 - $t2" | bc); rss=$(cat "$work/rss")
  echo "round $round: git lfs fetch --all ${b}s, worker ${w}s, worker peak ${rss} KiB"
  best_base=$(best "$b" "$best_base"); best_worker=$(best "$w" "$best_worker")
  if (( rss > peak )); then peak=$rss; fi
done
stored=$(find "$work/run/archives" -maxdepth 1 -name 'lfs.*' ! -name '*.sha256' | wc -l)
[[ $stored == "$OBJECTS" ]] || { echo "$stored objects stored, not $OBJECTS" >&2; exit 1; }
used=$(find "$work/run/archives" -maxdepth 1 -name 'lfs.*' ! -name '*.sha256' -print0 | du -cb --files0-from=- | tail -1 | cut -f1)
unique=$((OBJECTS * SIZE_KIB * 1024))
echo "first LFS run of $COUNT repositories: git lfs fetch --all ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.2), worker peak memory $((peak / 1024)) MiB"
echo "stored objects use $used bytes for $unique unique bytes: $(ratio "$used" "$unique") (target <= 1.05)"

before=$(grep -c '"msg":"Git LFS objects stored"' "$work/log" || true)
BACKUP_LFS=true BACKUP_LOCAL_DIR="$work/run/archives" DB_PATH="$work/run/state.db" "$bin" run 2> "$work/log"
if grep -q '"msg":"Git LFS objects stored"' "$work/log"; then echo "the unchanged run stored objects" >&2; exit 1; fi
grep -q '"msg":"Git LFS finished".*"backed_up":0' "$work/log" || { echo "the unchanged run fetched" >&2; exit 1; }
echo "unchanged LFS run: nothing fetched or stored (the first stored $before manifests)"
