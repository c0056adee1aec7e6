#!/usr/bin/env bash
# Times the output phase (the "Imputation (time/%)" line of the timing summary) of two builds
# of the program, before and after a change, on the public example and on the
# 100,000-haplotype mosaic, each panel as VCF/BCF and as ZELK, at each thread count asked for.
# Runs are interleaved (before, after, before, ...) so that a change in the machine's load
# touches both alike; the table gives the medians and their ratio. The machine's load is
# printed at the start and at the end.
#
#   bash bench/output_phase.sh [THREADS ...]      (default: 1 8)
#
# Environment: DATA_DIR (/tmp/imputation-bench, made by the shared prepare.sh), REPEAT (5),
# AFTER (a built vantral; default build/release/src/vantral, built when missing),
# BEFORE (a built vantral to compare with) or BASE (a git revision, built into
# build/bench-base when BEFORE is not given), OUT (.vcf.gz: the output's extension),
# SETS (data:panel pairs; default all four; a build without ZELK support takes only the
# VCF/BCF ones). A set's ref.zelk is its panel converted by tools/zelk_convert (bench/peers.sh
# writes them; by hand: build/release/tools/zelk_convert/zelk_convert DIR/ref.bcf DIR/ref.zelk).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-5}
OUT=${OUT:-.vcf.gz}
AFTER=${AFTER:-$root/build/release/src/vantral}
threads=${*:-1 8}

if [ ! -x "$AFTER" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j 4 --target vantral
fi
if [ -z "${BEFORE:-}" ]; then
  [ -n "${BASE:-}" ] || { echo "set BEFORE (a binary) or BASE (a git revision)" >&2; exit 2; }
  src=$root/build/bench-base/src
  rm -rf "$src" && mkdir -p "$src"
  git -C "$root" archive "$BASE" | tar -x -C "$src"
  cmake -S "$src" -B "$root/build/bench-base/build" -DCMAKE_BUILD_TYPE=Release -DVANTRAL_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench-base/build" -j 4 --target vantral >/dev/null
  BEFORE=$root/build/bench-base/build/src/vantral
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

output_seconds() {  # output_seconds LOG: seconds of the output phase
  grep -a -o 'Imputation	(time/%)	\[[0-9.]*s' "$1" | grep -o '[0-9.]*s' | tr -d s
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load before: $(uptime)"
echo
echo "| data | panel | threads | before (s) | after (s) | after / before |"
echo "|---|---|---|---|---|---|"
SETS=${SETS:-real:ref.vcf.gz real:ref.zelk mosaic_100000:ref.bcf mosaic_100000:ref.zelk}
for exp in $SETS; do
  dir=$DATA_DIR/${exp%%:*}
  panel=${exp#*:}
  for t in $threads; do
    : > "$work/before" && : > "$work/after"
    for rep in $(seq "$REPEAT"); do
      for which in before after; do
        bin=$BEFORE; [ "$which" = after ] && bin=$AFTER
        "$bin" --h "$dir/$panel" --g "$dir/target.vcf.gz" --m "$dir/chr20.gmap.gz" --r 20 --out-gp-field \
          --threads "$t" --o "$work/out$OUT" > "$work/log"
        output_seconds "$work/log" >> "$work/$which"
      done
    done
    b=$(median < "$work/before")
    a=$(median < "$work/after")
    printf '| %s | %s | %s | %s | %s | %s |\n' "${exp%%:*}" "$panel" "$t" "$b" "$a" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
  done
done
echo
echo "load after: $(uptime)"
