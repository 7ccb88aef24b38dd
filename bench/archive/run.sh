#!/usr/bin/env bash
# Archive maker against the raw git commands it runs, on a generated
# repository of about SIZE_MB megabytes (default 200). Prints both times, the
# ratio and the maker's own peak memory. With ENCRYPT=true, each round also
# makes the archive encrypted to two recipients, as a run with
# BACKUP_ENCRYPT_RECIPIENTS does, against the same maker without encryption
# (target at most 1.1x).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
SIZE_MB=${SIZE_MB:-200}
make build >/dev/null
driver=build/release/bench/make_archive
work=$(mktemp -d /tmp/stw-bench-archive-XXXXXX)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com

echo "generating a ${SIZE_MB} MB repository..."
src=$work/src
git init --quiet --initial-branch=main "$src"
commits=50
per_commit=$(( SIZE_MB * 1024 * 1024 / commits / 4 ))
for i in $(seq 1 $commits); do
  for j in 1 2 3 4; do head -c "$per_commit" /dev/urandom > "$src/file-$i-$j.bin"; done
  git -C "$src" add --all && git -C "$src" commit --quiet -m "commit $i"
  if (( i % 10 == 0 )); then git -C "$src" tag "v$i"; fi
done
git -C "$src" branch side HEAD~5
git clone --quiet --bare "$src" "$work/remote.git"
remote=$work/remote.git
sync

raw() {
  local dir=$work/raw; rm -rf "$dir"; mkdir -p "$dir"
  git clone --bare --quiet -- "$remote" "$dir/repo.git"
  git -C "$dir/repo.git" for-each-ref --count=1 --format='%(refname)' refs/heads refs/tags >/dev/null
  git -C "$dir/repo.git" rev-parse --verify --quiet 'HEAD^{commit}' >/dev/null
  git -C "$dir/repo.git" bundle create --quiet "$dir/out.bundle" --branches --tags HEAD
  git -C "$dir/repo.git" bundle verify --quiet "$dir/out.bundle" 2>/dev/null
  sha256sum "$dir/out.bundle" >/dev/null
}

recipients=
if [[ ${ENCRYPT:-false} == true ]]; then
  age-keygen -o "$work/one.txt" 2>/dev/null
  age-keygen -o "$work/two.txt" 2>/dev/null
  recipients="$(age-keygen -y "$work/one.txt"),$(age-keygen -y "$work/two.txt")"
fi

now() { date +%s.%N; }
best_raw=999999; best_make=999999; best_sealed=999999; peak=0
for round in 1 2 3; do
  t0=$(now); raw; t1=$(now)
  raw_s=$(echo "$t1 - $t0" | bc)
  rm -rf "$work/raw" "$work/tmp"
  line=$("$driver" "$remote" "$work/tmp" bundle)
  make_s=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  rss=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")
  rm -rf "$work/tmp"
  echo "round $round: raw ${raw_s}s, maker ${make_s}s, maker peak ${rss} KiB"
  best_raw=$(best "$raw_s" "$best_raw")
  best_make=$(best "$make_s" "$best_make")
  (( rss > peak )) && peak=$rss
  if [[ -n $recipients ]]; then
    line=$("$driver" "$remote" "$work/tmp" bundle "$recipients")
    sealed_s=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
    rm -rf "$work/tmp"
    echo "round $round: maker encrypting ${sealed_s}s"
    best_sealed=$(best "$sealed_s" "$best_sealed")
  fi
done
ratio=$(ratio "$best_make" "$best_raw")
echo "archive bundle of ${SIZE_MB} MB: raw ${best_raw}s, maker ${best_make}s, ratio ${ratio} (target <= 1.05), maker peak memory $((peak / 1024)) MiB (target < 64)"
if [[ -n $recipients ]]; then
  echo "encrypted to two recipients: ${best_sealed}s against ${best_make}s, ratio $(ratio "$best_sealed" "$best_make") (target <= 1.1)"
fi
