#!/usr/bin/env bash
# Encrypting a file of SIZE_MB megabytes (default 200) to one recipient: the
# worker's encryption (which also hashes what it writes, for the sidecar)
# against Debian's age -r on the same file, side by side in each round
# (target at most 1.1x). Prints both times and the worker's peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
SIZE_MB=${SIZE_MB:-200}
make build >/dev/null
driver=build/release/bench/encrypt_file
work=$(mktemp -d /tmp/stw-bench-encrypt-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$work/plain"
age-keygen -o "$work/key.txt" 2>/dev/null
recipient=$(age-keygen -y "$work/key.txt")
sync

baseline() { age -r "$recipient" -o "$work/age.age" "$work/plain"; rm -f "$work/age.age"; }
worker() {
  "$driver" "$work/plain" "$work/worker.age" "$recipient" |
    sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' > "$work/rss"
  rm -f "$work/worker.age"
}
# The page cache holds the file for both sides.
cat "$work/plain" > /dev/null
three_rounds "age -r"
echo "encrypting ${SIZE_MB} MB: age -r ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.1), worker peak memory $((peak / 1024)) MiB"
