#!/usr/bin/env bash
# A full backup run of COUNT (default 100) generated repositories into a git
# destination (a local bare repository, batch BATCH, default 10) against the
# same run into the local sink. Prints both times, their ratio, and the
# commits and pushes the destination received.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-100}
BATCH=${BATCH:-10}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-gitsink-XXXXXX)
start_fakehub "$work" --repos "$work/github" --generate "$COUNT"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
: > "$work/empty.env"

worker() {
  rm -rf "$work/state.db" "$work/mirrors" "$work/tmp"
  env -u BACKUP_REPO_PATH -u BACKUP_SINK -u GITHUB_TOKEN_PERSONAL -u GITHUB_TOKEN_PRIVATE -u SSL_CERT_FILE \
    -u SSL_CERT_DIR ENV_FILE="$work/empty.env" DB_PATH="$work/state.db" BACKUP_WORK_DIR="$work/tmp" \
    GITHUB_API_URL="$url" ORG_ACCOUNT=sample BACKUP_CONCURRENCY=5 LOG_LEVEL=error "$@" "$bin" run
}
local_run() {
  rm -rf "$work/archives"; mkdir -p "$work/archives"
  worker BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives"
}
git_run() {
  rm -rf "$work/dest.git" "$work/clone"
  git init --quiet --bare --initial-branch=main "$work/dest.git"
  # Every push is one entry of the branch's log.
  git -C "$work/dest.git" config core.logAllRefUpdates always
  worker BACKUP_REPO_PATH="$work/dest.git" REPOS_PATH="$work/clone" BACKUP_GIT_PUSH_BATCH="$BATCH" \
    BACKUP_GIT_AUTHOR_NAME=Bench BACKUP_GIT_AUTHOR_EMAIL=bench@example.com
}

best_local=999999; best_git=999999
for round in 1 2 3; do
  t0=$(date +%s.%N); local_run; t1=$(date +%s.%N); git_run; t2=$(date +%s.%N)
  l=$(echo "$t1 - $t0" | bc); g=$(echo "$t2 - $t1" | bc)
  commits=$(git -C "$work/dest.git" rev-list --count main)
  pushes=$(git -C "$work/dest.git" reflog show main | wc -l)
  echo "round $round: local sink ${l}s, git sink ${g}s, $commits commits, $pushes pushes"
  best_local=$(best "$l" "$best_local"); best_git=$(best "$g" "$best_git")
done
echo "run of $COUNT repositories, batch $BATCH: local sink ${best_local}s, git sink ${best_git}s, ratio $(ratio "$best_git" "$best_local"), $commits commits, $pushes pushes (expected $(( (COUNT + BATCH - 1) / BATCH )) of each)"
