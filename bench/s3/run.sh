#!/usr/bin/env bash
# The S3 sink's upload of a SIZE_MB (default 200) MiB archive against
# `aws s3 cp` of the same file, both to the s3rver test server on 127.0.0.1.
# Prints both times, the ratio and the sink's peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
SIZE_MB=${SIZE_MB:-200}
make build >/dev/null
./scripts/install-deps
driver=build/release/bench/put_archive
aws=/usr/bin/aws
[[ -x $aws ]] || aws=aws
work=$(mktemp -d /tmp/stw-bench-s3-XXXXXX)
node tools/s3servers/serve.js s3rver "$work/store" backups > "$work/port" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do [[ -s $work/port ]] && break; sleep 0.1; done
endpoint=127.0.0.1:$(head -1 "$work/port")

head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$work/archive"
sha=$(sha256sum "$work/archive" | cut -d' ' -f1)
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
baseline() {
  "$aws" --endpoint-url "http://$endpoint" s3 cp --quiet "$work/archive" s3://backups/baseline.bundle \
    --metadata "sha256=$sha" --content-type application/octet-stream
}

best_base=999999; best_sink=999999; peak=0
for round in 1 2 3; do
  t0=$(date +%s.%N); baseline; t1=$(date +%s.%N)
  out=$("$driver" "$endpoint" backups "$work/archive" "$sha"); t2=$(date +%s.%N)
  b=$(echo "$t1 - $t0" | bc); s=$(echo "$t2 - $t1" | bc)
  rss=${out##*peak_rss_kib=}
  echo "round $round: aws s3 cp ${b}s, sink ${s}s, sink peak ${rss} KiB"
  best_base=$(best "$b" "$best_base"); best_sink=$(best "$s" "$best_sink")
  (( rss > peak )) && peak=$rss
done
echo "upload of ${SIZE_MB} MiB: aws s3 cp ${best_base}s, sink ${best_sink}s, ratio $(ratio "$best_sink" "$best_base") (target <= 1.2), sink peak memory $((peak / 1024)) MiB"
