#!/usr/bin/env bash
# An unchanged run over COUNT (default 10000) listed repositories whose
# archives are already stored and recorded (each with the chain a run from
# kept mirrors records beside a bundle):
#   - with BACKUP_VERIFY_CONTENT=false against curl fetching the same listing
#     pages (target: at most 1.5x, under 64 MiB);
#   - with BACKUP_VERIFY_CONTENT=true against sha256sum over the same archive
#     files, four at a time (target: at most 1.2x).
# PULL_REFS=true runs the worker with BACKUP_PULL_REFS=true, each bundle
# recorded with the pull-request heads a run lists once a day, last listed
# just now: the targets are the same.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-10000}
ARCHIVE_KIB=${ARCHIVE_KIB:-256}
PULL_REFS=${PULL_REFS:-false}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-unchanged-XXXXXX)
start_fakehub "$work" --repos "$work/github" --listing "$COUNT"

echo "preparing $COUNT stored archives of ${ARCHIVE_KIB} KiB..."
mkdir -p "$work/archives"
head -c $((ARCHIVE_KIB * 1024)) /dev/urandom > "$work/content"
sha=$(sha256sum "$work/content" | cut -d' ' -f1)
size=$((ARCHIVE_KIB * 1024))
for i in $(seq -f '%05g' 1 "$COUNT"); do
  key="listing__repo-$i.bundle"
  cp "$work/content" "$work/archives/$key"
  printf '%s  %s\n' "$sha" "$key" > "$work/archives/$key.sha256"
done
sqlite3 "$work/state.db" <<SQL
CREATE TABLE worker_repo_state (repo_full_name TEXT PRIMARY KEY, display_name TEXT NOT NULL,
  private INTEGER NOT NULL DEFAULT 0, pushed_at TEXT, archive_format TEXT NOT NULL, archive_key TEXT,
  archive_sha256 TEXT, archive_size_bytes INTEGER,
  status TEXT NOT NULL CHECK (status IN ('ok', 'empty', 'too_large', 'failed', 'missing', 'withheld')),
  last_error TEXT, last_attempt_at TEXT, last_backed_up_at TEXT, missing_since TEXT, updated_at TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $COUNT)
INSERT INTO worker_repo_state
SELECT 'listing/repo-' || printf('%05d', i), 'listing/repo-' || printf('%05d', i), 0, '2026-01-01T00:00:00Z',
       'bundle', 'listing__repo-' || printf('%05d', i) || '.bundle', '$sha', $size, 'ok', NULL, NULL, NULL, NULL,
       '2026-01-01T00:00:00Z'
FROM n;
-- What a run from kept mirrors records beside each bundle: its chain, here
-- the full bundle alone with a branch, HEAD and a tag.
CREATE TABLE worker_repo_chains (repo_full_name TEXT PRIMARY KEY, chain TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $COUNT)
INSERT INTO worker_repo_chains
SELECT 'listing/repo-' || printf('%05d', i),
       'link listing__repo-' || printf('%05d', i) || '.bundle $sha $size' || char(10) ||
       'ref HEAD ' || printf('%040d', i) || char(10) ||
       'ref refs/heads/main ' || printf('%040d', i) || char(10) ||
       'ref refs/tags/v1 ' || printf('%040d', i + 1) || char(10)
FROM n;
SQL
if [ "$PULL_REFS" = true ]; then
  sqlite3 "$work/state.db" <<SQL
CREATE TABLE worker_repo_pull_refs (repo_full_name TEXT PRIMARY KEY, pull_refs TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $COUNT)
INSERT INTO worker_repo_pull_refs
SELECT 'listing/repo-' || printf('%05d', i),
       '$(printf '' | sha256sum | cut -d' ' -f1) ' || strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
FROM n;
SQL
fi
: > "$work/empty.env"
pages=$(( (COUNT + 99) / 100 ))

worker() {
  env -u BACKUP_REPO_PATH -u GITHUB_TOKEN_PERSONAL -u GITHUB_TOKEN_PRIVATE -u SSL_CERT_FILE -u SSL_CERT_DIR \
    ENV_FILE="$work/empty.env" BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" DB_PATH="$work/state.db" \
    BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=listing LOG_LEVEL=error \
    BACKUP_PULL_REFS="$PULL_REFS" BACKUP_VERIFY_CONTENT="$1" /usr/bin/time -f '%M' -o "$work/rss" "$bin" run
}
listing() {
  for p in $(seq 1 $pages); do
    printf 'url = "%s/orgs/listing/repos?page=%d&per_page=100&type=all"\noutput = "/dev/null"\n' "$url" "$p"
  done | curl -s --compressed -K - -H 'Accept: application/vnd.github+json'
}
hashing() { ls "$work/archives"/*.bundle | xargs -P4 -n $(( (COUNT + 3) / 4 )) sha256sum > /dev/null; }

b_list=999999; b_hash=999999; w_stat=999999; w_read=999999; peak=0
for round in 1 2 3; do
  t0=$(date +%s.%N); listing; t1=$(date +%s.%N); worker false; t2=$(date +%s.%N)
  rss=$(cat "$work/rss"); (( rss > peak )) && peak=$rss
  hashing; t3=$(date +%s.%N); worker true; t4=$(date +%s.%N)
  l=$(echo "$t1 - $t0" | bc); ws=$(echo "$t2 - $t1" | bc); h=$(echo "$t3 - $t2" | bc); wr=$(echo "$t4 - $t3" | bc)
  echo "round $round: curl ${l}s, worker without content checks ${ws}s (peak ${rss} KiB); sha256sum ${h}s, worker with content checks ${wr}s"
  b_list=$(best "$l" "$b_list"); w_stat=$(best "$ws" "$w_stat"); b_hash=$(best "$h" "$b_hash"); w_read=$(best "$wr" "$w_read")
done
echo "unchanged run of $COUNT repositories without content checks: curl ${b_list}s, worker ${w_stat}s, ratio $(ratio "$w_stat" "$b_list") (target <= 1.5), peak memory $((peak / 1024)) MiB (target < 64)"
echo "unchanged run of $COUNT repositories with content checks: sha256sum ${b_hash}s, worker ${w_read}s, ratio $(ratio "$w_read" "$b_hash") (target <= 1.2)"
