#!/usr/bin/env bash
# A full run of COUNT (default 200) generated repositories served by fakehub,
# linked to a fake control plane whose every answer takes DELAY (default 2)
# seconds, against the same run unlinked. Prints both whole times, and the
# times of the backup itself (from the listing to "Backup finished"), during
# which every record goes to the slow control plane, with their ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-200}
DELAY=${DELAY:-2}
make build >/dev/null
bin=$PWD/build/release/src/services/stowline-worker/cmd/stowline-worker/stowline-worker
work=$(mktemp -d /tmp/stw-bench-linked-XXXXXX)
start_fakehub "$work" --repos "$work/github" --generate "$COUNT"
build/release/tools/fakecontrol/fakecontrol --delay "$DELAY" > "$work/cp.url" &
cp_pid=$!
trap 'kill $hub $cp_pid 2>/dev/null; wait $hub $cp_pid 2>/dev/null; rm -rf "'"$work"'"' EXIT
for _ in $(seq 1 100); do [[ -s $work/cp.url ]] && break; sleep 0.1; done
cp=$(head -1 "$work/cp.url")
: > "$work/empty.env"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ENV_FILE="$work/empty.env" \
  BACKUP_SINK=local BACKUP_LOCAL_DIR="$work/archives" DB_PATH="$work/state.db" \
  BACKUP_WORK_DIR="$work/tmp" GITHUB_API_URL="$url" ORG_ACCOUNT=sample BACKUP_CONCURRENCY=5 \
  LOG_LEVEL=info
unset BACKUP_REPO_PATH GITHUB_TOKEN_PERSONAL GITHUB_TOKEN_PRIVATE SSL_CERT_FILE SSL_CERT_DIR \
  STW_CONTROL_PLANE_URL DISPLAY WAYLAND_DISPLAY

# Link once (the "linked" configuration directory); the unlinked runs use an
# empty one.
XDG_CONFIG_HOME=$work/linked "$bin" link --control-plane "$cp" --no-browser --store file 2>/dev/null &
link=$!
until curl -fsS -X POST "$cp/admin/link/approve" -d '{"user_code": "ABCD-1000"}' >/dev/null 2>&1; do
  sleep 0.2
done
wait $link

run() {  # run CONFIG_DIR LOG
  rm -rf "$work/archives" "$work/state.db" "$work/mirrors" "$work/tmp"; mkdir -p "$work/archives" "$1"
  XDG_CONFIG_HOME=$1 "$bin" run 2>"$2"
}

# backup_time LOG: seconds from "Repositories listed" to "Backup finished".
backup_time() {
  python3 -c '
import datetime, json, sys
at = {}
for line in open(sys.argv[1]):
    record = json.loads(line)
    if record["msg"] in ("Repositories listed", "Backup finished"):
        stamp = record["time"].rstrip("Z")
        whole, _, fraction = stamp.partition(".")
        at[record["msg"]] = datetime.datetime.fromisoformat(whole).timestamp() + float("0." + (fraction or "0"))
print("%.3f" % (at["Backup finished"] - at["Repositories listed"]))
' "$1"
}

best_unlinked=999999; best_linked=999999; best_unlinked_backup=999999; best_linked_backup=999999
for round in 1 2 3; do
  t0=$(date +%s.%N); run "$work/unlinked" "$work/unlinked.log"; t1=$(date +%s.%N)
  run "$work/linked" "$work/linked.log"; t2=$(date +%s.%N)
  u=$(echo "$t1 - $t0" | bc); l=$(echo "$t2 - $t1" | bc)
  ub=$(backup_time "$work/unlinked.log"); lb=$(backup_time "$work/linked.log")
  echo "round $round: unlinked ${u}s (backup ${ub}s), linked ${l}s (backup ${lb}s)"
  best_unlinked=$(best "$u" "$best_unlinked"); best_linked=$(best "$l" "$best_linked")
  best_unlinked_backup=$(best "$ub" "$best_unlinked_backup")
  best_linked_backup=$(best "$lb" "$best_linked_backup")
done
runs=$(curl -fsS "$cp/admin/state" | python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin)["runs"] if r["ended"]))')
echo "linked runs recorded as ended by the control plane: $runs of 3"
echo "full run of $COUNT repositories, every control-plane answer ${DELAY}s:"
echo "  backup: unlinked ${best_unlinked_backup}s, linked ${best_linked_backup}s, ratio $(ratio "$best_linked_backup" "$best_unlinked_backup") (target <= 1.05)"
echo "  whole run: unlinked ${best_unlinked}s, linked ${best_linked}s; the coordination calls before and after the backup add $(echo "$best_linked - $best_unlinked" | bc)s, about $(echo "($best_linked - $best_unlinked) / $DELAY" | bc) answers of ${DELAY}s"
