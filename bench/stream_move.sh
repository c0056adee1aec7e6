#!/usr/bin/env bash
# Times the move of an output stream (what a VCF/BCF output worker does before each of its
# blocks: a move through the index to a marker of the imputed region, then the read of that
# marker) for two revisions, before and after a change, on the BCF and VCF panels of the real
# example and of the 100,000-haplotype mosaic. Both revisions are built with the benchmark of
# the working tree (bench/read_window/ReadWindowBench.cpp, which builds against the stream of
# either side). Runs are interleaved (before, after, before, ...); the table gives the median
# time per move of REPEAT runs and the ratio.
#
#   bash bench/stream_move.sh [EXPERIMENT ...]       (default: real mosaic_100000)
#
# Environment: BASE (git revision to compare with; default HEAD~), DATA_DIR
# (/tmp/imputation-bench), REPEAT (7), REGION (20:1000000-4000000, imputed), BUFFER
# (20:750000-4250000, read), BUILD_DIR (build/bench-move), PANELS ("ref.bcf ref.vcf.gz").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BASE=${BASE:-HEAD~}
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-7}
REGION=${REGION:-20:1000000-4000000}
BUFFER=${BUFFER:-20:750000-4250000}
BUILD_DIR=${BUILD_DIR:-$root/build/bench-move}
PANELS=${PANELS:-ref.bcf ref.vcf.gz}
experiments=${*:-real mosaic_100000}

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVANTRAL_BENCH=ON -DVANTRAL_TESTS=OFF >/dev/null
  cmake --build "$2" -j 4 --target read_window_bench >/dev/null
}
mkdir -p "$BUILD_DIR"
rm -rf "$BUILD_DIR/base-src" && mkdir -p "$BUILD_DIR/base-src"
git -C "$root" archive "$BASE" | tar -x -C "$BUILD_DIR/base-src"
cp "$root/bench/read_window/ReadWindowBench.cpp" "$BUILD_DIR/base-src/bench/read_window/ReadWindowBench.cpp"
build "$BUILD_DIR/base-src" "$BUILD_DIR/base"
build "$root" "$BUILD_DIR/after"
before=$BUILD_DIR/base/bench/read_window/read_window_bench
after=$BUILD_DIR/after/bench/read_window/read_window_bench

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
per_move() {  # per_move BINARY TARGET PANEL: microseconds per move, real and CPU
  "$1" --benchmark_filter=StreamMove --benchmark_min_time=1 "$2" "$3" "$REGION" "$BUFFER" 1 2>/dev/null |
    awk '$1 ~ /^StreamMove/ {print $2, $4}'
}
column() { awk -v c="$1" '{print $c}'; }
ms() { awk -v x="$1" 'BEGIN {printf "%.3f", x / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "base: $(git -C "$root" rev-parse --short "$BASE"), after: the working tree; load: $(uptime)"
echo
echo "Medians of $REPEAT runs; real time is what a worker waits, CPU time is less disturbed by other load."
echo
echo "| data | panel | before (ms/move) | after (ms/move) | after / before | CPU before | CPU after | CPU after / before |"
echo "|---|---|---|---|---|---|---|---|"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for exp in $experiments; do
  dir=$DATA_DIR/$exp
  [ -s "$dir/ref.vcf.gz" ] && [ -s "$dir/target.vcf.gz" ] || { echo "missing $dir/ref.vcf.gz or target.vcf.gz" >&2; exit 1; }
  if [ ! -s "$dir/ref.bcf.csi" ]; then  # the BCF copy of the panel, made once
    bcftools view --threads 4 -Ob -o "$dir/ref.bcf" "$dir/ref.vcf.gz"
    bcftools index -f "$dir/ref.bcf"
  fi
  for panel in $PANELS; do
    : > "$work/before" && : > "$work/after"
    for rep in $(seq "$REPEAT"); do
      per_move "$before" "$dir/target.vcf.gz" "$dir/$panel" >> "$work/before"
      per_move "$after" "$dir/target.vcf.gz" "$dir/$panel" >> "$work/after"
    done
    b=$(column 1 < "$work/before" | median)
    a=$(column 1 < "$work/after" | median)
    cb=$(column 2 < "$work/before" | median)
    ca=$(column 2 < "$work/after" | median)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$exp" "$panel" "$(ms "$b")" "$(ms "$a")" "$(ratio "$a" "$b")" \
      "$(ms "$cb")" "$(ms "$ca")" "$(ratio "$ca" "$cb")"
  done
done
echo
echo "load after: $(uptime)"
