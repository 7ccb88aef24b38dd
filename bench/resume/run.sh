#!/usr/bin/env bash
# A first metadata backup larger than an hour's rate limit: one generated
# repository with PULLS (default 12,000) pull requests, each with a review,
# against fakehub answering LIMIT (default 5,000) metadata requests an hour.
# Each run stops on the limit, stores what it read and records where it
# stopped; fakehub's window starts again (SIGHUP) before the next run. Fails
# unless the runs together store every pull request's reviews and read none
# of them twice; prints the runs, their requests and their times.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
PULLS=${PULLS:-12000}
LIMIT=${LIMIT:-5000}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-resume-XXXXXX)
start_fakehub "$work" --repos "$work/github" --generate 1 --metadata "0:$PULLS:0" --rate-limit "$LIMIT"
worker_env
backup_once

run=$work/base
runs=0; total=0; seconds=0
for attempt in $(seq 1 20); do
  t0=$(date +%s.%N)
  status=0
  BACKUP_METADATA=all BACKUP_LOCAL_DIR="$run/archives" DB_PATH="$run/state.db" \
    "$bin" run 2> "$work/log" || status=$?
  t1=$(date +%s.%N)
  requests=$(grep '"msg":"Metadata finished"' "$work/log" | sed 's/.*"requests":\([0-9]*\).*/\1/')
  runs=$((runs + 1)); total=$((total + requests)); seconds=$(echo "$seconds + $t1 - $t0" | bc)
  echo "run $runs: exit $status, $requests requests, $(echo "$t1 - $t0" | bc)s"
  (( status == 0 )) && break
  grep -q '"msg":"Metadata backup stopped part-way' "$work/log" || { echo "run $runs failed without keeping what it read" >&2; cat "$work/log" >&2; exit 1; }
  kill -HUP "$hub"
done
(( status == 0 )) || { echo "no run completed" >&2; exit 1; }

# Every pull request's file holds its review.
mkdir -p "$work/unpacked"
tar -xzf "$run/archives/sample__repo-0001.metadata.tgz" -C "$work/unpacked"
files=$(ls "$work/unpacked/pulls" | wc -l)
reviewed=$(grep -l 'Looks right.' "$work/unpacked/pulls"/*.json | wc -l)
[[ $files == "$PULLS" && $reviewed == "$PULLS" ]] || { echo "$reviewed of $files pull requests of $PULLS hold their reviews" >&2; exit 1; }
# What the runs had to ask: each listing's pages once (a hundred items a
# page: issues and pull requests list every pull request, the other five
# listings one page each), every review once; then a 304 per listing in
# each later run and the one answer that stopped each run.
pages=$(( 2 * ((PULLS + 99) / 100) + 5 ))
least=$(( pages + PULLS + (runs - 1) * (7 + 1) ))
(( total <= least )) || { echo "the runs made $total requests; at most $least were needed" >&2; exit 1; }
echo "$PULLS pull requests, $LIMIT requests an hour: complete after $runs runs, $total requests (at most $least needed), ${seconds}s in all"
