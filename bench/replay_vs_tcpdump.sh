#!/usr/bin/env bash
# A million-frame replay against tcpdump, in the same run: the wall time of
#   vokhost --replay IN --write-up OUT with portfilter (one plugin), and with
#   passthrough, portfilter and holdrelease (three plugins), "Ports"="53, 80";
#   tcpdump -r IN -w OUT 'not ((tcp or udp) and (dst port 53 or dst port 80))'
# each pinned to one processor, the median of BENCH_REPEAT runs, as a ratio
# to tcpdump's. Both write the same frames (the replay tests check it).
#
#   bench/replay_vs_tcpdump.sh [BUILD_DIR]   (default build-release; run by make bench)
# Environment: BENCH_CPU (default 2), BENCH_REPEAT (default 5), BENCH_FRAMES (default 1000000).
set -euo pipefail
build=${1:-build-release}
cpu=${BENCH_CPU:-2}
repeat=${BENCH_REPEAT:-5}
frames=${BENCH_FRAMES:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/bench/replay
mkdir -p "$work"
tcpdump=$(command -v tcpdump || echo /usr/sbin/tcpdump)
[ -x "$tcpdump" ] || { echo "tcpdump is not installed: scripts/install-deps.sh installs it" >&2; exit 1; }

in=$work/in.pcap
"$build/tools/capgen" "$in" "$frames" 7
plugins=$build/plugins
registry=$here/replay_block.reg

# Wall time of one run of the command, in nanoseconds.
wall() {
  local start end
  start=$(date +%s%N)
  taskset -c "$cpu" "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; exit 1; }
  end=$(date +%s%N)
  echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

one=() three=() dump=()
for ((i = 0; i < repeat; i++)); do
  # Interleaved, so that a change in the machine's load touches all three.
  dump+=("$(wall "$tcpdump" -r "$in" -w "$work/tcpdump.pcap" 'not ((tcp or udp) and (dst port 53 or dst port 80))')")
  one+=("$(wall "$build/tools/vokhost" --registry "$registry" --plugin "$plugins/portfilter.so" \
             --replay "$in" --write-up "$work/one.pcap")")
  three+=("$(wall "$build/tools/vokhost" --registry "$registry" --plugin "$plugins/passthrough.so" \
               --plugin "$plugins/portfilter.so" --plugin "$plugins/holdrelease.so" \
               --replay "$in" --write-up "$work/three.pcap")")
done
cmp -s "$work/one.pcap" "$work/tcpdump.pcap" || { echo "one plugin: the frames differ from tcpdump's" >&2; exit 1; }
cmp -s "$work/three.pcap" "$work/tcpdump.pcap" || { echo "three plugins: the frames differ from tcpdump's" >&2; exit 1; }

d=$(printf '%s\n' "${dump[@]}" | median)
o=$(printf '%s\n' "${one[@]}" | median)
t=$(printf '%s\n' "${three[@]}" | median)
printf 'replay of %d frames, CPU %s, median of %d runs (wall time of the whole process)\n' "$frames" "$cpu" "$repeat"
awk -v d="$d" -v o="$o" -v t="$t" -v n="$frames" 'BEGIN {
  printf "  %-28s %8.3f s  %6.0f ns/frame\n", "tcpdump with the filter", d / 1e9, d / n
  printf "  %-28s %8.3f s  %6.0f ns/frame  %5.2fx tcpdump\n", "vokhost, one plugin", o / 1e9, o / n, o / d
  printf "  %-28s %8.3f s  %6.0f ns/frame  %5.2fx tcpdump (aim: 2x)\n", "vokhost, three plugins", t / 1e9, t / n, t / d
}'
rm -f "$in" "$work"/*.pcap
