#!/usr/bin/env bash
# Runs the good paths with two builds and says where what the user and the
# chip saw differs: every product's boot, init and deepsleep in each release,
# and the everyday command lines on each simulated profile, unpaced.
#
#   bench/good_paths.sh OLD_BUILD_DIR NEW_BUILD_DIR [OUT_DIR]
#
# For each run it keeps the tool's output, error text, status and log, the
# transcript without its times, and the summary; process ids, memory
# addresses and temporary folder names are masked. A file that differs only
# in the order of its lines (the PCIe library's callbacks log from their own
# thread) is named apart from one whose lines differ.
set -u
old=${1:?usage: bench/good_paths.sh OLD_BUILD_DIR NEW_BUILD_DIR [OUT_DIR]}
new=${2:?usage: bench/good_paths.sh OLD_BUILD_DIR NEW_BUILD_DIR [OUT_DIR]}
out=${3:-$(mktemp -d /tmp/good-paths.XXXXXX)}

mask() {
  sed -E 's/0x[0-9a-f]{7,}/0xADDR/g; s/by pid [0-9]+/by pid PID/; s#/tmp/strelkit-sim\.[A-Za-z0-9]+#ROOT#g;
          s#/tmp/good-path\.[A-Za-z0-9]+#CWD#g; s#/dev/pts/[0-9]+#PTS#g' "$@"
}

# run BIN_DIR OUT_DIR NAME SIM_OPTION... -- PROGRAM OPTION VALUE [OPTION VALUE]...
run() {
  local bin=$1 dir=$2 name=$3; shift 3
  local opts=()
  while [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift
  local program=$1; shift
  local d; d=$(mktemp -d /tmp/good-path.XXXXXX)
  (cd "$d" && printf '\114\374\010\000\000\040\000\001\002\003\004\116\374\004\377\377\377\377' > patch.hcd &&
    "$bin/strelkit-sim" "${opts[@]}" --unpaced --transcript "$d/transcript" --summary "$d/summary" -- \
      sh -c 'i=0; while [ $# -gt 0 ]; do i=$((i+1)); STRELKIT_LOG_FILE=$PWD/log.$i "$0" "$1" "$2" >out.$i 2>err.$i;
             echo "status $?" >>out.$i; shift 2; done' "$bin/$program" "$@" >/dev/null 2>&1)
  {
    for f in "$d"/out.* "$d"/err.* "$d"/log.*; do echo "== ${f##*/}"; mask "$f"; done
    echo "== transcript"; sed -E 's/^ *[0-9]+\.[0-9]+ //' "$d/transcript" | mask
    echo "== summary"; cat "$d/summary"
  } >"$dir/$name.txt"
  rm -rf "$d"
}

bcm_lines=$'device -D\nhci info\nhci localName\nhci cmd 0x1001\nhci sef 1 0 0\nhci wse 3\nhci dut\nhci reset
bcm -a 11:22:33:44:55:66\nbcm -n first\nbcm -s 1,1,1,1,1,1,1,1,1,1,1,1\nbcm -p\nbcm -e\nbcm -w patch.hcd\nmsleep 300
bcm -l\nautobaud\nhci info'
zax_lines=$'device -D\nhci info\nhci localName\nzax -a 11:22:33:44:55:66\nzax -n first\nzax -U\nzax -K\nzax -Q
hci reset\nhci info'

all_runs() {
  local bin=$1 dir=$2
  mkdir -p "$dir"
  for release in 146 142 136; do
    local program=strelkit
    [ "$release" = 146 ] || program=strelkit-r$release
    # Each product of the release, with each of its chips.
    local product hash chips chip
    while read -r product hash chips; do
      for chip in ${chips//,/ }; do
        run "$bin" "$dir" "r${release}_product${product}_$chip" --product "$product" --chip "$chip" \
          --release "$release" -- "$program" -F boot -F init -F deepsleep
      done
    done < <("$bin/strelkit-sim" --list-products --release "$release")
  done
  for profile in uart-bcm pcie-bcm; do run "$bin" "$dir" "lines_$profile" --profile "$profile" -- strelkit -c "$bcm_lines"; done
  for profile in uart-zax orvexbt-zax; do run "$bin" "$dir" "lines_$profile" --profile "$profile" -- strelkit -c "$zax_lines"; done
  run "$bin" "$dir" lines_uart-csr --profile uart-csr -- strelkit -c $'device -D\nhci info\nhci reset'
}

all_runs "$old/bin" "$out/old" &
all_runs "$new/bin" "$out/new" &
wait

same=0 reordered=() changed=()
for f in "$out"/old/*.txt; do
  name=${f##*/}
  if cmp -s "$f" "$out/new/$name"; then
    same=$((same + 1))
  elif cmp -s <(sort "$f") <(sort "$out/new/$name"); then
    reordered+=("$name")
  else
    changed+=("$name")
  fi
done
echo "runs in $out: $same the same, ${#reordered[@]} the same lines in another order, ${#changed[@]} changed"
for name in "${changed[@]}"; do
  echo "== $name"
  diff <(sort "$out/old/$name") <(sort "$out/new/$name") | head -n 20
done
