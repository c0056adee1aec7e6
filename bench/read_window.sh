#!/usr/bin/env bash
# Times the input of one window (both passes of the window reader, then the output stream's
# re-read of the imputed region) on the real example and the 20,000-haplotype panel, with
# the panel as bgzipped VCF and as BCF, and prints the median of REPEAT runs of each.
#
#   bash bench/read_window.sh [EXPERIMENT ...]       (default: real mosaic_20000)
#
# Environment: DATA_DIR (/tmp/imputation-bench), REPEAT (7), THREADS ("1"),
# REGION (20:1000000-4000000, imputed), BUFFER (20:750000-4250000, read),
# BUILD_DIR (build/bench-io), BIN (an already built read_window_bench: no build), PROFILE=1 to add a perf profile of the window read of each
# panel (perf record/report; the report goes to $BUILD_DIR/profiles/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-7}
THREADS=${THREADS:-1}
REGION=${REGION:-20:1000000-4000000}
BUFFER=${BUFFER:-20:750000-4250000}
BUILD_DIR=${BUILD_DIR:-$root/build/bench-io}
PROFILE=${PROFILE:-0}
experiments=${*:-real mosaic_20000}

if [ -n "${BIN:-}" ]; then
  bin=$BIN
else
  # RelWithDebInfo keeps the optimiser on and gives perf our symbols.
  cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRAL_BENCH=ON -DVANTRAL_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j 3 --target read_window_bench >/dev/null
  bin=$BUILD_DIR/bench/read_window/read_window_bench
fi

for exp in $experiments; do
  dir=$DATA_DIR/$exp
  for f in ref.vcf.gz target.vcf.gz; do
    [ -s "$dir/$f" ] || { echo "missing $dir/$f (is the example still being prepared?)" >&2; exit 1; }
  done
  # The BCF copy of the panel, made once.
  if [ ! -s "$dir/ref.bcf.csi" ]; then
    bcftools view --threads 4 -Ob -o "$dir/ref.bcf" "$dir/ref.vcf.gz"
    bcftools index -f "$dir/ref.bcf"
  fi
  for panel in ref.vcf.gz ref.bcf; do
    for t in $THREADS; do
      echo "== $exp  panel $panel  threads $t  (median of $REPEAT)"
      "$bin" --benchmark_repetitions="$REPEAT" --benchmark_report_aggregates_only=true \
        "$dir/target.vcf.gz" "$dir/$panel" "$REGION" "$BUFFER" "$t" 2>/dev/null |
        grep _median | sed "s/^/   /"
    done
    if [ "$PROFILE" = 1 ]; then
      mkdir -p "$BUILD_DIR/profiles"
      out=$BUILD_DIR/profiles/$exp.${panel//./_}
      perf record -q -o "$out.data" -- "$bin" --benchmark_filter=ReadWindow --benchmark_min_time=2 \
        "$dir/target.vcf.gz" "$dir/$panel" "$REGION" "$BUFFER" 1 >/dev/null 2>&1
      perf report -i "$out.data" --no-children -g none --sort dso --stdio > "$out.dso.full" 2>/dev/null
      perf report -i "$out.data" --no-children -g none --sort dso,symbol --stdio > "$out.symbols.full" 2>/dev/null
      awk '/^ +[0-9]/ && n < 8 { sub(/[ \t-]+$/, ""); print; n++ }' "$out.dso.full" > "$out.dso.txt"
      awk '/^ +[0-9]/ && n < 15 { sub(/[ \t-]+$/, ""); print; n++ }' "$out.symbols.full" > "$out.symbols.txt"
      echo "   profile (share of samples by library, then the top functions): $out.*.txt"
      sed 's/^/     /' "$out.dso.txt"
      sed 's/^/     /' "$out.symbols.txt"
    fi
  done
done
