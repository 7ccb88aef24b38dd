#!/usr/bin/env bash
# An unchanged run over COUNT (default 1000) generated repositories that all
# have wikis with pages, BACKUP_WIKIS=true, everything already backed up:
# against the same number of plain `git ls-remote` calls of the wikis with
# xargs -P5 (the worker's concurrency is 5 too). Target: at most 1.2x.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-1000}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-wikis-XXXXXX)
echo "generating $COUNT repositories with wikis..."
start_fakehub "$work" --repos "$work/github" --generate "$COUNT" --wikis true
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
: > "$work/empty.env"
export ENV_FILE="$work/empty.env" BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" \
  DB_PATH="$work/state.db" BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=sample \
  BACKUP_CONCURRENCY=5 BACKUP_WIKIS=true LOG_LEVEL=error
unset BACKUP_REPO_PATH GITHUB_TOKEN_PERSONAL GITHUB_TOKEN_PRIVATE SSL_CERT_FILE SSL_CERT_DIR \
  STW_CONTROL_PLANE_URL
mkdir -p "$work/archives"
echo "backing up once..."
"$bin" run
[[ $(ls "$work/archives" | grep -c '\.wiki\.bundle$') == "$COUNT" ]] || { echo "not every wiki was stored" >&2; exit 1; }

baseline() {
  seq -f "$url/sample/repo-%04g.wiki.git" 1 "$COUNT" | xargs -P5 -n1 git ls-remote -- > /dev/null
}
worker() {
  /usr/bin/time -f '%M' -o "$work/rss" "$bin" run 2> "$work/log"
  if grep -q '"msg":"Archive stored"' "$work/log"; then echo "the unchanged run stored an archive" >&2; exit 1; fi
}

three_rounds "$COUNT ls-remote"
echo "unchanged run of $COUNT repositories with wikis: ls-remote ${best_base}s, worker ${best_worker}s, ratio $(ratio "$best_worker" "$best_base") (target <= 1.2), worker peak memory $((peak / 1024)) MiB"
