#!/usr/bin/env bash
# make demo: VOK with the pass-through and port-filter plugins (demo.reg
# blocks port 53) replays demo.pcap (web, DNS and ICMP traffic) as received
# and then as sent, with the effective order, the verdict trace of the first
# packets each way (SHOWN of them, default 8), and the summary; what reached
# the protocol and the wire is written to BUILD/demo/up.pcap and wire.pcap.
#   tools/demo/demo.sh [BUILD]   (default build)
set -euo pipefail
build=${1:-build}
shown=${SHOWN:-8}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/demo"
"$build/tools/vokhost" --registry "$here/demo.reg" \
  --plugin "$build/plugins/passthrough.so" --plugin "$build/plugins/portfilter.so" \
  --replay "$here/demo.pcap" --replay-send "$here/demo.pcap" \
  --write-up "$build/demo/up.pcap" --write-wire "$build/demo/wire.pcap" --show-order --trace \
  --trace-limit "$shown"
echo "written: $build/demo/up.pcap (reached the protocol), $build/demo/wire.pcap (reached the wire)"
