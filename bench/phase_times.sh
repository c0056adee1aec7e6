#!/usr/bin/env bash
# Times each phase of a whole run (input, PBWT selection, model, output) and the run itself,
# with its peak memory, for one or more builds on the benchmark data: the public example
# (panel as VCF.gz), the 100,000-haplotype mosaic (panel as BCF) with its 200 targets, and the
# same panel with 2,000 targets. Runs are interleaved build after build so that the machine's
# load touches every build alike; the table gives medians.
#
#   bash bench/phase_times.sh BINARY[=LABEL] ...
#
# Environment: DATA_DIR (/tmp/imputation-bench), REPEAT (5), THREADS (8),
# REGION (20:1000000-4000000), SETS ("real mosaic_100000 mosaic_100000_t2000"),
# PANEL (bcf: the mosaics' panel as BCF; zelk: as ZELK), EXTRA ("--out-gp-field").
# A set is a folder of DATA_DIR holding ref.vcf.gz or ref.bcf / ref.zelk, target.vcf.gz and
# chr20.gmap.gz; mosaic_100000_t2000 is mosaic_100000's panel with the first 2,000 samples of
# the 20,000-haplotype mosaic at the array sites as targets (see bench/results). A missing
# ref.zelk is converted from ref.bcf with CONVERT (build/release/tools/zelk_convert/zelk_convert).
set -euo pipefail
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
REPEAT=${REPEAT:-5}
THREADS=${THREADS:-8}
REGION=${REGION:-20:1000000-4000000}
SETS=${SETS:-real mosaic_100000 mosaic_100000_t2000}
PANEL=${PANEL:-bcf}
EXTRA=${EXTRA:---out-gp-field}
[ $# -gt 0 ] || { echo "usage: phase_times.sh BINARY[=LABEL] ..." >&2; exit 2; }
CONVERT=${CONVERT:-$(cd "$(dirname "$0")/.." && pwd)/build/release/tools/zelk_convert/zelk_convert}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg); threads $THREADS, region $REGION, $REPEAT runs each"

# seconds between the brackets of the console line that starts with $2 (first number only)
field() { grep -a -m1 "$2" "$1" | sed 's/.*\[\([0-9.]*\)s.*/\1/'; }

printf '%-22s %-14s %8s %8s %8s %8s %9s %9s\n' set build input PBWT model output "run (s)" "peak MB"
for set in $SETS; do
  dir=$DATA_DIR/$set
  panel=$dir/ref.vcf.gz
  [ "$set" = real ] || panel=$dir/ref.$PANEL
  if [ "$PANEL" = zelk ] && [ "$set" != real ] && [ ! -s "$panel.idx" ]; then
    "$CONVERT" "$dir/ref.bcf" "$panel" >/dev/null
  fi
  for spec in "$@"; do : > "$work/${set}_${spec##*=}.tsv"; done
  for rep in $(seq "$REPEAT"); do
    for spec in "$@"; do
      bin=${spec%%=*}
      label=${spec##*=}
      log=$work/run.log
      /usr/bin/time -f '%e %M' -o "$work/time" "$bin" --h "$panel" --g "$dir/target.vcf.gz" --m "$dir/chr20.gmap.gz" \
        --r "$REGION" --threads "$THREADS" --o "$work/out.bcf" $EXTRA > "$log" 2>&1
      read -r wall rss < "$work/time"
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(field "$log" 'Input read')" "$(field "$log" 'PBWT select')" \
        "$(field "$log" $'HMM\t\t(time')" "$(field "$log" $'Imputation\t(time')" "$wall" "$rss" >> "$work/${set}_${label}.tsv"
    done
  done
  for spec in "$@"; do
    label=${spec##*=}
    python3 - "$work/${set}_${label}.tsv" "$set" "$label" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split('\t'))) for l in open(sys.argv[1]) if l.strip()]
med = [statistics.median(c) for c in zip(*rows)]
print('%-22s %-14s %8.3f %8.3f %8.3f %8.3f %9.2f %9.0f' % (sys.argv[2], sys.argv[3], *med[:5], med[5] / 1024))
EOF
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
