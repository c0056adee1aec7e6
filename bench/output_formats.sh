#!/usr/bin/env bash
# Times the output phase of one run written as BCF and as BGEN (zstd, 8 bits) on the public
# example, alternating the two, and prints the median of each (the "Imputation" line of the
# timing summary) for every thread count asked for.
#
#   bash bench/output_formats.sh [THREADS ...]      (default: 1 8)
#
# Environment: DATA_DIR (/tmp/imputation-bench, made by the shared prepare.sh), REPEAT (5),
# BIN (a built vantral; default: build/release/src/vantral, built when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-5}
BIN=${BIN:-$root/build/release/src/vantral}
threads=${*:-1 8}
if [ ! -x "$BIN" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j "$(nproc)" --target vantral
fi
exp=$DATA_DIR/real
[ -s "$exp/target.vcf.gz" ] || bash "$root/../shared/bench/prepare.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

output_seconds() {  # output_seconds LOG: seconds of the output phase
  grep -a -o 'Imputation	(time/%)	\[[0-9.]*s' "$1" | grep -o '[0-9.]*s' | tr -d s
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for t in $threads; do
  : > "$work/bcf" && : > "$work/bgen"
  for rep in $(seq "$REPEAT"); do
    for fmt in bcf bgen; do
      "$BIN" --h "$exp/ref.vcf.gz" --g "$exp/target.vcf.gz" --m "$exp/chr20.gmap.gz" --r 20 \
        --threads "$t" --o "$work/out.$fmt" > "$work/log"
      output_seconds "$work/log" >> "$work/$fmt"
    done
  done
  printf 'threads %s: output phase median over %s runs: BCF %s s, BGEN (zstd, 8 bits) %s s\n' \
    "$t" "$REPEAT" "$(median < "$work/bcf")" "$(median < "$work/bgen")"
done
