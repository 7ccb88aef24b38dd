#!/usr/bin/env bash
# The run after one small push to a SIZE_MB (default 200) MiB repository of
# incompressible files, against the run after one small push to a 2 MiB one,
# both served by fakehub and backed up into the local sink (bundles). Each
# timed run is `run --only <repository>`: the push moved the repository's
# push time (fakehub's is its refs' newest change, in whole seconds, so a
# push waits for the next second), and the change is stored as an increment.
# Prints both times and their ratio, and the bytes the run fetched (its
# "fetched_bytes") and stored ("size_bytes") for the push to the large
# repository. BACKUP_CACHE=false measures the runs without kept mirrors,
# each change a whole archive.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
SIZE_MB=${SIZE_MB:-200}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-bigrepo-XXXXXX)
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid \
  GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

# sample/repo-0001 is the large repository, sample/repo-0002 the small one;
# fakehub serves what it finds at their paths.
make_repo() {
  local dir=$1 mib=$2 src="$work/src-$(basename "$1")"
  git init --quiet --initial-branch=main "$src"
  for i in $(seq 1 "$mib"); do head -c $((1024 * 1024)) /dev/urandom > "$src/blob-$i.bin"; done
  git -C "$src" add --all && git -C "$src" commit --quiet -m initial
  git clone --bare --quiet "$src" "$dir"
}
echo "preparing a ${SIZE_MB} MiB and a 2 MiB repository..."
mkdir -p "$work/github/sample"
make_repo "$work/github/sample/repo-0001.git" "$SIZE_MB"
make_repo "$work/github/sample/repo-0002.git" 2
start_fakehub "$work" --repos "$work/github" --generate 2

# One small commit on main of a served repository.
push() {
  local src="$work/src-$1.git"
  sleep 1
  echo "change $(date +%s%N)" > "$src/change.txt"
  git -C "$src" add change.txt && git -C "$src" commit --quiet -m change
  git -C "$src" push --quiet "$work/github/sample/$1.git" main
}

run() {
  : > "$work/empty.env"
  env -u BACKUP_REPO_PATH -u GITHUB_TOKEN_PERSONAL -u GITHUB_TOKEN_PRIVATE -u SSL_CERT_FILE -u SSL_CERT_DIR \
    ENV_FILE="$work/empty.env" BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" DB_PATH="$work/state.db" \
    BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=sample LOG_LEVEL=info "$bin" run "$@" 2> "$work/log"
}
field() { grep -E '"msg":"(Archive|Increment) stored"' "$work/log" | grep -o "\"$1\":[0-9]*" | cut -d: -f2 | head -1 || true; }

mkdir -p "$work/archives"
run  # the first backup of both
best_big=999999; best_small=999999; fetched=0; stored=0
for round in 1 2 3; do
  push repo-0001
  t0=$(date +%s.%N); run --only sample/repo-0001; t1=$(date +%s.%N)
  big=$(echo "$t1 - $t0" | bc); fetched=$(field fetched_bytes); stored=$(field size_bytes)
  push repo-0002
  t0=$(date +%s.%N); run --only sample/repo-0002; t1=$(date +%s.%N)
  small=$(echo "$t1 - $t0" | bc)
  echo "round $round: after a push to the ${SIZE_MB} MiB repository ${big}s (fetched ${fetched:-all} bytes, stored ${stored} bytes); after a push to the 2 MiB repository ${small}s"
  best_big=$(best "$big" "$best_big"); best_small=$(best "$small" "$best_small")
done
echo "run after a small push: ${SIZE_MB} MiB repository ${best_big}s, 2 MiB repository ${best_small}s, ratio $(ratio "$best_big" "$best_small") (target <= 1.5); fetched ${fetched:-all} bytes and stored ${stored} bytes for the push (targets < 1 MiB each)"
