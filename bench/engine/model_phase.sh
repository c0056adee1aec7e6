#!/usr/bin/env bash
# Times the model phase (the "HMM (time/%)" line the program prints) of one or more builds
# on the same data, runs interleaved so that the machine's load falls on every build alike,
# and prints the median, the fastest and the slowest run per build and thread count, and the
# ratio of the one-thread median to each median.
#
#   bash bench/engine/model_phase.sh [BINARY[=LABEL] ...]     (default: build/release/src/vantral)
#
# Environment: DATA (folder with ref.vcf.gz, target.vcf.gz, chr20.gmap.gz; default
# /tmp/imputation-bench/real), REGION (20:1000000-4000000), THREADS ("1 8"), REPEAT (5),
# PIN1 (the CPU the one-thread runs are pinned to, 2; empty for none), EXTRA (more options).
set -euo pipefail
cd "$(dirname "$0")/../.."
data=${DATA:-/tmp/imputation-bench/real}
region=${REGION:-20:1000000-4000000}
threads=${THREADS:-1 8}
repeat=${REPEAT:-5}
pin1=${PIN1-2}
[ $# -gt 0 ] || set -- build/release/src/vantral

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

labels=()
bins=()
for spec in "$@"; do
  bins+=("${spec%%=*}")
  if [[ $spec == *=* ]]; then labels+=("${spec#*=}"); else labels+=("$(basename "${spec}")"); fi
done

echo "data $data, region $region, $repeat runs per build and thread count; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < repeat; r++)); do
  for t in $threads; do
    for i in "${!bins[@]}"; do
      pin=()
      if [ "$t" = 1 ] && [ -n "$pin1" ]; then pin=(taskset -c "$pin1"); fi
      log=$work/$i.$t.$r.log
      "${pin[@]}" "${bins[$i]}" --h "$data/ref.vcf.gz" --g "$data/target.vcf.gz" --m "$data/chr20.gmap.gz" \
        --r "$region" --o "$work/out.$i.bcf" --threads "$t" ${EXTRA:-} >"$log"
      tr '\r' '\n' <"$log" | sed -n 's/.*HMM\t\t(time\/%)\t\[\([0-9.]*\)s.*/\1/p' >"$work/$i.$t.$r.hmm"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-16s %8s %12s %10s %10s %14s\n' build threads "median (s)" "min (s)" "max (s)" "1 thread / this"
for i in "${!bins[@]}"; do
  one=""
  for t in $threads; do
    read -r med lo hi < <(cat "$work/$i.$t."*.hmm | sort -g | awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }')
    [ "$t" = 1 ] && one=$med
    ratio=$([ -n "$one" ] && awk -v a="$one" -v b="$med" 'BEGIN { printf "%.2f", a / b }' || echo "-")
    printf '%-16s %8s %12s %10s %10s %14s\n' "${labels[$i]}" "$t" "$med" "$lo" "$hi" "$ratio"
  done
done
