#!/usr/bin/env bash
# Release assets: COUNT (default 20) generated repositories with ASSETS
# (default 5) assets of SIZE_MIB (default 5) MiB each, their repositories
# already backed up. The first run with BACKUP_RELEASE_ASSETS=true (which
# downloads, hashes, stores and records every asset) against curl
# downloading the same assets through the same redirect at the same
# concurrency (5) into files; target at most 1.2x. Then an unchanged run,
# which must download nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-20}
ASSETS=${ASSETS:-5}
SIZE_MIB=${SIZE_MIB:-5}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-assets-XXXXXX)
echo "generating $COUNT repositories with $ASSETS assets of $SIZE_MIB MiB each..."
start_fakehub "$work" --repos "$work/github" --generate "$COUNT" --assets "$ASSETS:$((SIZE_MIB * 1024))"
worker_env
backup_once

# Every asset's API address, asked as the worker asks: its content, through
# the redirect to the storage host.
for i in $(seq -f %04g 1 "$COUNT"); do
  curl -s "$url/repos/sample/repo-$i/releases?per_page=100" |
    grep -o '"url":"[^"]*/releases/assets/[0-9]*"' | sed 's/"url":"\(.*\)"/\1/'
done > "$work/assets"
total=$(wc -l < "$work/assets")
[[ $total == $((COUNT * ASSETS)) ]] || { echo "fakehub lists $total assets" >&2; exit 1; }
n=0
while read -r address; do
  n=$((n + 1))
  printf 'url = "%s"\noutput = "%s"\nlocation\nheader = "Accept: application/octet-stream"\n' \
    "$address" "$work/curl/$n"
done < "$work/assets" > "$work/downloads.curl"
for round in 1 2 3; do cp -a "$work/base" "$work/run$round"; done
assets_run() {
  BACKUP_RELEASE_ASSETS=true BACKUP_LOCAL_DIR="$run/archives" DB_PATH="$run/state.db" \
    /usr/bin/time -f '%M' -o "$work/rss" "$bin" run 2> "$work/log"
}
requests() { grep '"msg":"Release assets finished"' "$work/log" | sed 's/.*"requests":\([0-9]*\).*/\1/'; }

best_base=999999; best_worker=999999; peak=0
for round in 1 2 3; do
  run=$work/run$round
  rm -rf "$work/curl"; mkdir -p "$work/curl"
  t0=$(date +%s.%N); curl --no-progress-meter --parallel --parallel-max 5 -K "$work/downloads.curl"
  t1=$(date +%s.%N); assets_run; t2=$(date +%s.%N)
  b=$(echo "$t1 - $t0" | bc); w=$(echo "$t2 - $t1" | bc); rss=$(cat "$work/rss")
  echo "round $round: curl ${b}s, worker ${w}s, worker peak ${rss} KiB"
  best_base=$(best "$b" "$best_base"); best_worker=$(best "$w" "$best_worker")
  if (( rss > peak )); then peak=$rss; fi
done
[[ $(ls "$run/archives" | grep -c '\.asset-[0-9]*-[0-9]*$') == "$total" ]] || { echo "not every asset was stored" >&2; exit 1; }
[[ $(du -sb "$work/curl" | cut -f1) -ge $((total * SIZE_MIB * 1048576)) ]] || { echo "curl did not download every asset" >&2; exit 1; }
echo "first assets run, $total assets of $SIZE_MIB MiB: curl ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.2), $(requests) requests, worker peak memory $((peak / 1024)) MiB"

assets_run
if grep -q '"msg":"Release assets stored"' "$work/log"; then echo "the unchanged run stored assets" >&2; exit 1; fi
echo "unchanged assets run: $(requests) requests, nothing downloaded"
