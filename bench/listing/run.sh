#!/usr/bin/env bash
# The lister against curl fetching the same listing pages one after the other,
# on COUNT (default 10000) repositories served by fakehub.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
COUNT=${COUNT:-10000}
make build >/dev/null
work=$(mktemp -d /tmp/stw-bench-listing-XXXXXX)
start_fakehub "$work" --repos "$work/repos" --listing "$COUNT"
pages=$(( (COUNT + 99) / 100 ))
urls=()
for p in $(seq 1 $pages); do urls+=("$url/orgs/listing/repos?page=$p&per_page=100&type=all"); done

best_curl=999999; best_lister=999999; peak=0
for round in 1 2 3; do
  t0=$(date +%s.%N)
  for u in "${urls[@]}"; do printf 'url = "%s"\noutput = "/dev/null"\n' "$u"; done | curl -s --compressed -K - -H 'Accept: application/vnd.github+json'
  t1=$(date +%s.%N)
  curl_s=$(echo "$t1 - $t0" | bc)
  line=$(build/release/bench/list_repositories "$url" /orgs/listing/repos)
  lister_s=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  rss=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")
  echo "round $round: curl ${curl_s}s, lister ${lister_s}s ($line)"
  best_curl=$(best "$curl_s" "$best_curl")
  best_lister=$(best "$lister_s" "$best_lister")
  (( rss > peak )) && peak=$rss
done
ratio=$(ratio "$best_lister" "$best_curl")
echo "listing of $COUNT repositories ($pages pages): curl ${best_curl}s, lister ${best_lister}s, ratio ${ratio} (target <= 1.2), lister peak memory $((peak / 1024)) MiB"
