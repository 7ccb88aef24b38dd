#!/usr/bin/env bash
# Metadata over COUNT (default 200) generated repositories with 50 issues,
# 20 pull requests and 100 comments each, BACKUP_METADATA=all, the
# repositories themselves already backed up. First metadata run: against
# curl fetching the same pages at the same concurrency (5), target at most
# 1.3x. Unchanged run: only 304s, no archive written, against curl's
# conditional requests alone, target at most 1.2x. Prints the requests of
# each run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-200}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-metadata-XXXXXX)
echo "generating $COUNT repositories with metadata..."
start_fakehub "$work" --repos "$work/github" --generate "$COUNT" --metadata 50:20:100
worker_env
backup_once

# The pages a first metadata run reads: seven listings per repository and
# the reviews of each pull request (numbers 51 to 70).
api=$url/repos/sample
for i in $(seq -f %04g 1 "$COUNT"); do
  r=$api/repo-$i
  for page in "issues?direction=desc&per_page=100&sort=updated&state=all" \
    "pulls?direction=desc&per_page=100&sort=updated&state=all" \
    "issues/comments?direction=desc&per_page=100&sort=updated" \
    "pulls/comments?direction=desc&per_page=100&sort=updated" \
    "releases?per_page=100" "labels?per_page=100" "milestones?per_page=100&state=all"; do
    echo "$r/$page"
  done
done > "$work/listings"
for i in $(seq -f %04g 1 "$COUNT"); do
  for n in $(seq 51 70); do echo "$api/repo-$i/pulls/$n/reviews?per_page=100"; done
done > "$work/reviews"
{
  echo compressed
  cat "$work/listings" "$work/reviews" | sed 's/.*/url = "&"\noutput = "\/dev\/null"/'
} > "$work/first.curl"
# The entity tag of every listing, for the conditional requests: one curl
# operation each ("next" between them, so that each has its own header).
first=1
while read -r address; do
  tag=$(curl -s -D - -o /dev/null "$address" | tr -d '\r' | sed -n 's/^ETag: //Ip')
  (( first )) || echo next
  first=0
  printf 'url = "%s"\noutput = "/dev/null"\ncompressed\nwrite-out = "%%{http_code}\\n"\nheader = "If-None-Match: %s"\n' \
    "$address" "${tag//\"/\\\"}"
done < "$work/listings" > "$work/unchanged.curl"

# Compressed, as the worker asks for them (and GitHub gives them).
curl_all() { curl --no-progress-meter --parallel --parallel-max 5 -K "$1"; }
# Each round of the first run starts where the first metadata run starts,
# on its own copy of the repositories' backup. The copies are made before
# the first round and removed after the last: a file system slows the
# creation of files for a while after many were deleted, which no round
# should pay for another's.
for round in 1 2 3; do cp -a "$work/base" "$work/run$round"; done
metadata_run() {
  BACKUP_METADATA=all BACKUP_LOCAL_DIR="$run/archives" DB_PATH="$run/state.db" \
    /usr/bin/time -f '%M' -o "$work/rss" "$bin" run 2> "$work/log"
}
requests() { grep '"msg":"Metadata finished"' "$work/log" | sed 's/.*"requests":\([0-9]*\).*/\1/'; }

best_base=999999; best_worker=999999; peak=0
for round in 1 2 3; do
  run=$work/run$round
  t0=$(date +%s.%N); curl_all "$work/first.curl"; t1=$(date +%s.%N); metadata_run; t2=$(date +%s.%N)
  b=$(echo "$t1 - $t0" | bc); w=$(echo "$t2 - $t1" | bc); rss=$(cat "$work/rss")
  echo "round $round: curl ${b}s, worker ${w}s, worker peak ${rss} KiB"
  best_base=$(best "$b" "$best_base"); best_worker=$(best "$w" "$best_worker")
  if (( rss > peak )); then peak=$rss; fi
done
[[ $(ls "$run/archives" | grep -c '\.metadata\.tgz$') == "$COUNT" ]] || { echo "not every metadata archive was stored" >&2; exit 1; }
first_requests=$(requests)
echo "first metadata run of $COUNT repositories: curl ${best_base}s ($(wc -l < "$work/listings") + $(wc -l < "$work/reviews") requests), worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.3), $first_requests requests, worker peak memory $((peak / 1024)) MiB"

baseline() { curl_all "$work/unchanged.curl" > "$work/codes"; }
worker() {
  metadata_run
  if grep -q '"msg":"Metadata archive stored"' "$work/log"; then echo "the unchanged run stored an archive" >&2; exit 1; fi
}
three_rounds "$(wc -l < "$work/listings") conditional curl requests"
[[ $(grep -c '^304$' "$work/codes") == $(wc -l < "$work/listings") ]] || { echo "curl's conditional requests were not all answered 304" >&2; exit 1; }
echo "unchanged metadata run of $COUNT repositories: curl ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.2), $(requests) requests, all 304, worker peak memory $((peak / 1024)) MiB"
