#!/usr/bin/env bash
# A full backup run of COUNT (default 200) generated repositories served by
# fakehub, concurrency 5, bundle format, local sink, against a shell baseline
# that clones, bundles, verifies and hashes the same repositories with
# xargs -P5. Prints both times, the ratio and the worker's peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-200}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-run-XXXXXX)
start_fakehub "$work" --repos "$work/github" --generate "$COUNT"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

baseline() {
  rm -rf "$work/base"; mkdir -p "$work/base"
  seq -f 'repo-%04g' 1 "$COUNT" | xargs -P5 -I{} sh -c '
    d="$1/base/$2"; mkdir -p "$d"
    git clone --bare --quiet -- "$0/sample/$2.git" "$d/repo.git" &&
    git -C "$d/repo.git" bundle create --quiet "$d/out.bundle" --branches --tags HEAD &&
    git -C "$d/repo.git" bundle verify --quiet "$d/out.bundle" 2>/dev/null &&
    sha256sum "$d/out.bundle" > /dev/null' "$url" "$work" {}
}

worker() {
  rm -rf "$work/archives" "$work/state.db" "$work/mirrors" "$work/tmp"; mkdir -p "$work/archives"; : > "$work/empty.env"
  env -u BACKUP_REPO_PATH -u GITHUB_TOKEN_PERSONAL -u GITHUB_TOKEN_PRIVATE -u SSL_CERT_FILE -u SSL_CERT_DIR \
    ENV_FILE="$work/empty.env" BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" DB_PATH="$work/state.db" \
    BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=sample BACKUP_CONCURRENCY=5 LOG_LEVEL=error \
    /usr/bin/time -f '%M' -o "$work/rss" "$bin" run
}

three_rounds baseline
ratio=$(ratio "$best_worker" "$best_base")
echo "full run of $COUNT repositories: baseline ${best_base}s, worker ${best_worker}s, ratio ${ratio} (target <= 1.15), worker peak memory $((peak / 1024)) MiB"
