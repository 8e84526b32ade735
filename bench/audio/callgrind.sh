#!/usr/bin/env bash
# Instruction counts of the 4-deck graph per 128-frame block, measured with callgrind: the
# difference between 400 and 200 blocks divided by 200 (start-up and warm-up cancel out).
#   bench/audio/callgrind.sh [path/to/graph_bench]
set -euo pipefail
bench="${1:-build-bench/bench/graph_bench}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
count() {  # blocks [plain]
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$bench" --blocks "$@" >/dev/null 2>&1
  callgrind_annotate "$tmp/out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
}
a="$(count 200)"; b="$(count 400)"
echo "graph_bench callgrind: $(( (b - a) / 200 )) instructions per 128-frame block (4 decks key-locked at +2 semitones, reverb with shimmer, echo)"
a="$(count 200 plain)"; b="$(count 400 plain)"
echo "graph_bench callgrind: $(( (b - a) / 200 )) instructions per 128-frame block (the same graph without key lock and shimmer)"
