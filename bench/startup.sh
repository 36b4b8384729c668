#!/usr/bin/env bash
# Start-up time and resident memory of `strelkit -h` for the three builds
# against the build without a catalogue. Not part of the tests.
#   bench/startup.sh [BUILD_DIR]      (default: build-bench, configured RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRELKIT_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j 4 --target strelkit strelkit-r142 strelkit-r136 strelkit-nocatalogue >/dev/null

programs=("$dir/bin/strelkit" "$dir/bin/strelkit-r142" "$dir/bin/strelkit-r136" "$dir/bench/strelkit-nocatalogue")
runs=300

mean_ms() { # program: mean wall time of `program -h` in milliseconds
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 30 --runs "$runs" --export-json /dev/stdout "$1 -h" 2>/dev/null |
      sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' | head -1 | awk '{printf "%.2f", $1 * 1000}'
  else
    local start end
    for _ in $(seq 30); do "$1" -h >/dev/null; done
    start=$(date +%s%N)
    for _ in $(seq "$runs"); do "$1" -h >/dev/null; done
    end=$(date +%s%N)
    awk -v t=$((end - start)) -v n="$runs" 'BEGIN {printf "%.2f", t / n / 1e6}'
  fi
}

max_rss_kib() { # program: largest resident set of `program -h` over a few runs
  local best=0 rss
  for _ in 1 2 3 4 5; do
    rss=$(/usr/bin/time -f '%M' "$1" -h 2>&1 >/dev/null | tail -1)
    [ "$rss" -gt "$best" ] && best=$rss
  done
  echo "$best"
}

printf '%-24s %10s %12s %14s\n' program 'mean ms' 'max RSS KiB' 'file size KiB'
for p in "${programs[@]}"; do
  printf '%-24s %10s %12s %14s\n' "$(basename "$p")" "$(mean_ms "$p")" "$(max_rss_kib "$p")" \
    "$(( $(stat -c %s "$p") / 1024 ))"
done
