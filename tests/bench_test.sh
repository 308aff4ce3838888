#!/usr/bin/env bash
# The benchmark's smoke run: bench/run works end to end on tiny sizes and
# prints its whole table. No number in it means anything.
# Usage: bench_test.sh SOURCE_DIR COPYTRUNC
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 SOURCE_DIR COPYTRUNC" >&2
    exit 2
fi
. "$(dirname "$0")/lib.sh"
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

name="bench/run --smoke prints its table"
COPYTRUNC=$2 "$1/bench/run" --smoke >"$out"
status=$?
cat "$out"
need "bench/run exited $status" [ "$status" -eq 0 ]
need "no table heading" grep -q '^| measure | command | result | vs copytrunc |$' "$out"
need "$(grep -c '^| ' "$out") rows, not 10 or more" [ "$(grep -c '^| ' "$out")" -ge 10 ]
report "$name"
summary
