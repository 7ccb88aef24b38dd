#!/usr/bin/env bash
# Restore of COUNT (default 200) generated repositories backed up as bundles
# into the local sink, against a shell baseline that clones the same bundle
# files with `git clone --bare` and xargs -P5 (the worker's concurrency is 5
# too). Prints both times, the ratio and the worker's peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-200}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-restore-XXXXXX)
start_fakehub "$work" --repos "$work/github" --generate "$COUNT"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
: > "$work/empty.env"
export ENV_FILE="$work/empty.env" BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" \
  DB_PATH="$work/state.db" BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=sample \
  BACKUP_CONCURRENCY=5 LOG_LEVEL=error
unset BACKUP_REPO_PATH GITHUB_TOKEN_PERSONAL GITHUB_TOKEN_PRIVATE SSL_CERT_FILE SSL_CERT_DIR \
  STW_CONTROL_PLANE_URL
mkdir -p "$work/archives"
"$bin" run

baseline() {
  rm -rf "$work/base"; mkdir -p "$work/base"
  ls "$work/archives" | grep '\.bundle$' | xargs -P5 -I{} sh -c \
    'git clone --bare --quiet -- "$0/archives/$1" "$0/base/$1.git"' "$work" {}
}

worker() {
  rm -rf "$work/restored"
  /usr/bin/time -f '%M' -o "$work/rss" "$bin" restore --to "$work/restored" >/dev/null
}

three_rounds baseline
echo "restore of $COUNT repositories: baseline ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.15), worker peak memory $((peak / 1024)) MiB"
