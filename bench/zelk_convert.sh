#!/usr/bin/env bash
# Times zelk_convert on the panels of the shared benchmark data, from bgzipped VCF and from
# BCF, prints the median of REPEAT runs of each and the sizes of the input, the .zelk panel and
# its index, and checks that both inputs give the same panel.
#
#   bash bench/zelk_convert.sh [EXPERIMENT ...]       (default: real mosaic_20000)
#
# Environment: DATA_DIR (/tmp/imputation-bench), REPEAT (3), BUILD_DIR (build/release: the
# converter is built there), WORK_DIR ($BUILD_DIR/zelk_convert_bench: BCF copies and outputs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-3}
BUILD_DIR=${BUILD_DIR:-$root/build/release}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/zelk_convert_bench}
experiments=${*:-real mosaic_20000}

cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j 4 --target zelk_convert >/dev/null
bin=$BUILD_DIR/tools/zelk_convert/zelk_convert

size() { stat -c %s "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for exp in $experiments; do
  panel=$DATA_DIR/$exp/ref.vcf.gz
  [ -s "$panel" ] || { echo "missing $panel (is the benchmark data still being prepared?)" >&2; exit 1; }
  work=$WORK_DIR/$exp
  mkdir -p "$work"
  if [ ! -s "$work/ref.bcf" ]; then
    bcftools view --threads 4 -Ob -o "$work/ref.bcf" "$panel"
  fi
  echo "== $exp (median of $REPEAT runs)"
  for input in "$panel" "$work/ref.bcf"; do
    name=$(basename "$input")
    out=$work/$name.zelk
    times=()
    for _ in $(seq "$REPEAT"); do
      start=$(date +%s.%N)
      "$bin" "$input" "$out" >/dev/null
      times+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')")
    done
    printf '   %-12s %8.2f s   input %12d B   zelk %12d B   idx %10d B\n' "$name" \
      "$(printf '%s\n' "${times[@]}" | median)" "$(size "$input")" "$(size "$out")" "$(size "$out.idx")"
  done
  if cmp -s "$work/ref.vcf.gz.zelk" "$work/ref.bcf.zelk"; then
    echo "   VCF and BCF inputs give byte-identical panels"
  else
    echo "   VCF and BCF inputs give DIFFERENT panels" >&2
    exit 1
  fi
done
