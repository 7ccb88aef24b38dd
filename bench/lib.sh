# Shared pieces of the benchmark scripts; source it from the repository root.

# start_fakehub WORKDIR ARGS...: starts fakehub with ARGS, sets $hub (its
# process id) and $url (its address), and stops it when the script exits.
start_fakehub() {
  local work=$1
  shift
  build/release/tools/fakehub/fakehub "$@" > "$work/url" &
  hub=$!
  trap 'kill $hub 2>/dev/null; wait $hub 2>/dev/null; rm -rf "'"$work"'"' EXIT
  for _ in $(seq 1 600); do [[ -s $work/url ]] && break; sleep 0.1; done
  url=$(head -1 "$work/url")
}

# best A B: the smaller of two decimal numbers.
best() { echo "if ($1 < $2) $1 else $2" | bc; }

# ratio A B: A / B with three decimals.
ratio() { echo "scale=3; $1 / $2" | bc; }

# three_rounds LABEL: runs the script's functions `baseline` and `worker`
# (which leaves its peak memory in KiB in $work/rss) three times, printing
# each round with LABEL naming the baseline; sets $best_base, $best_worker and
# $peak.
three_rounds() {
  local round t0 t1 t2 b w rss
  best_base=999999; best_worker=999999; peak=0
  for round in 1 2 3; do
    t0=$(date +%s.%N); baseline; t1=$(date +%s.%N); worker; t2=$(date +%s.%N)
    b=$(echo "$t1 - $t0" | bc); w=$(echo "$t2 - $t1" | bc); rss=$(cat "$work/rss")
    echo "round $round: $1 ${b}s, worker ${w}s, worker peak ${rss} KiB"
    best_base=$(best "$b" "$best_base")
    best_worker=$(best "$w" "$best_worker")
    if (( rss > peak )); then peak=$rss; fi
  done
}

# worker_env: the settings every run of a benchmark's worker gets against
# fakehub at $url (working files under $work): the local sink, concurrency 5,
# no pace per minute (fakehub counts no points: the benchmarks measure the
# worker, not GitHub's secondary limit), no setting of the caller's
# environment that would change the run.
worker_env() {
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  : > "$work/empty.env"
  export ENV_FILE="$work/empty.env" BACKUP_SINK=local GITHUB_API_URL="$url" ORG_ACCOUNT=sample \
    BACKUP_WORK_DIR="$work/tmp" BACKUP_CONCURRENCY=5 GITHUB_MAX_REQUESTS_PER_MINUTE=0 LOG_LEVEL=info
  unset BACKUP_REPO_PATH GITHUB_TOKEN_PERSONAL GITHUB_TOKEN_PRIVATE SSL_CERT_FILE SSL_CERT_DIR \
    STW_CONTROL_PLANE_URL BACKUP_METADATA BACKUP_RELEASE_ASSETS BACKUP_LFS BACKUP_CACHE_DIR
}

# backup_once: backs every generated repository up into $work/base (its
# archives, state and kept mirrors), which each round copies.
backup_once() {
  echo "backing up the repositories once..."
  mkdir -p "$work/base/archives"
  BACKUP_LOCAL_DIR="$work/base/archives" DB_PATH="$work/base/state.db" "$bin" run 2> /dev/null
}
