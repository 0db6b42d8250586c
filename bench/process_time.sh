#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Times whole runs of two builds of crc8-table, standard output to /dev/null,
# with hyperfine: ROUNDS rounds of RUNS runs of A, then RUNS runs of B, so
# that whatever else the machine does meets both alike. Prints each build's
# median round mean and the ratio B / A. A figure to read, not a test.
#
# Usage: bench/process_time.sh A B [ROUNDS] [RUNS]
set -euo pipefail
a=$1 b=$2 rounds=${3:-20} runs=${4:-100}
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT

mean() { # the mean of one batch of runs, in microseconds
    hyperfine -N --warmup 5 --runs "$runs" --output null --export-csv "$csv" "$1" >/dev/null 2>&1
    awk -F, 'NR == 2 { printf "%.1f\n", $2 * 1e6 }' "$csv"
}
median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for _ in $(seq "$rounds"); do
    printf 'a %s\nb %s\n' "$(mean "$a")" "$(mean "$b")"
done >"$csv.rounds"
ma=$(awk '$1 == "a" { print $2 }' "$csv.rounds" | median)
mb=$(awk '$1 == "b" { print $2 }' "$csv.rounds" | median)
rm -f "$csv.rounds"
echo "A: $a: $ma us (median of $rounds rounds of $runs runs)"
echo "B: $b: $mb us"
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "B / A: %.3f\n", b / a }'
