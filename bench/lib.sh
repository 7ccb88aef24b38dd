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
