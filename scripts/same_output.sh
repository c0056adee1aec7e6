#!/usr/bin/env bash
# Shows that two builds write the same bytes: runs both on the same inputs, with the panel as
# bgzipped VCF, as BCF and as ZELK, writing VCF, bgzipped VCF, BCF and BGEN (zlib and zstd) on 1
# and 8 threads (and bgzipped VCF of a haploid target under --haploid), and compares every
# output file byte for byte, the target-only list and the copying-length report included. The
# clock of both runs is frozen (libfaketime, from Debian's faketime) so that the dates in the
# headers agree.
#
#   bash scripts/same_output.sh OLD_BINARY NEW_BINARY [SET ...]      (default set: real)
#
# A set is `real`, the bundled example (made by scripts/run_example.sh), or a folder of
# DATA_DIR (/tmp/imputation-bench) holding ref.bcf (or ref.vcf.gz), target.vcf.gz and
# chr20.gmap.gz, such as mosaic_100000 of bench/peers.sh. The ZELK panel is made with CONVERT
# (default: the converter of build/release). Environment: THREADS ("1 8"), REGION
# (20:1000000-4000000). Prints one line per run and exits with 1 when any file differs or only one build
# refuses a run.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: same_output.sh OLD_BINARY NEW_BINARY [SET ...]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
old=$(readlink -f "$1")
new=$(readlink -f "$2")
shift 2
sets=${*:-real}
DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
THREADS=${THREADS:-1 8}
REGION=${REGION:-20:1000000-4000000}
if [ -z "${CONVERT:-}" ]; then
  for c in "$root/build/release/tools/zelk_convert/zelk_convert"; do
    [ -x "$c" ] && CONVERT=$c && break
  done
fi
[ -x "${CONVERT:-}" ] || { echo "no zelk_convert found: build it or set CONVERT" >&2; exit 2; }
faketime_lib=$(bash "$root/scripts/faketime_lib.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n_runs=0
n_diff=0

# run BINARY OUTDIR PANEL TARGET MAP OUT_NAME THREADS EXTRA...
run() {
  local bin=$1 dir=$2 panel=$3 target=$4 map=$5 name=$6 threads=$7
  shift 7
  mkdir -p "$dir"
  (cd "$dir" && LD_PRELOAD=$faketime_lib FAKETIME='2026-12-15 12:00:00' FAKETIME_DONT_FAKE_MONOTONIC=1 \
    "$bin" --h "$panel" --g "$target" --m "$map" --r "$REGION" --threads "$threads" --o "$dir/$name" \
    --ohapcopy "$dir/hapcopy" "$@" > "$dir/console.txt" 2>&1) || echo "exit $? ($(tail -n 1 "$dir/console.txt"))" > "$dir/failed"
}

compare() {
  local label=$1 panel=$2 target=$3 map=$4 name=$5 threads=$6
  shift 6
  local a=$work/old/$label b=$work/new/$label verdict=same
  run "$old" "$a" "$panel" "$target" "$map" "$name" "$threads" "$@"
  run "$new" "$b" "$panel" "$target" "$map" "$name" "$threads" "$@"
  n_runs=$((n_runs + 1))
  if [ -e "$a/failed" ] && [ -e "$b/failed" ] && cmp -s "$a/failed" "$b/failed"; then
    verdict="same (both refused: $(cat "$a/failed"))"
  elif [ -e "$a/failed" ] || [ -e "$b/failed" ]; then
    verdict="FAILED old: $(cat "$a/failed" 2>/dev/null || echo ok), new: $(cat "$b/failed" 2>/dev/null || echo ok)"
  else
    for f in $(cd "$a" && ls | grep -v '^console.txt$'); do
      cmp -s "$a/$f" "$b/$f" || verdict="DIFFERENT ($f)"
    done
    # A build that writes the list of target-only markers on every run writes it, holding its
    # header alone, where an older one wrote none.
    local list=${name%.*}.targ_only_variants.gz
    if [ ! -e "$a/$list" ] && [ -e "$b/$list" ]; then
      if [ "$(gzip -dc "$b/$list")" = "chr rsid pos ref alt" ]; then
        cp "$b/$list" "$a/$list"
        [ "$verdict" != same ] || verdict="same (new: the list of target-only markers, its header alone)"
      fi
    fi
    [ "$(cd "$a" && ls)" = "$(cd "$b" && ls)" ] || verdict="DIFFERENT (file list)"
  fi
  [ "${verdict%% *}" = same ] || n_diff=$((n_diff + 1))
  printf '%-48s %s\n' "$label" "$verdict"
  rm -rf "$a" "$b"
}

for set in $sets; do
  if [ "$set" = real ]; then
    src=$root/example/data/shapeit4-example/usr/share/doc/shapeit4/examples/test
    [ -s "$root/example/data/target.vcf.gz.csi" ] || { echo "run scripts/run_example.sh first" >&2; exit 2; }
    vcf=$src/reference.vcf.gz
    target=$root/example/data/target.vcf.gz
    map=$src/chr20.b37.gmap.gz
  else
    vcf=$DATA_DIR/$set/ref.vcf.gz
    target=$DATA_DIR/$set/target.vcf.gz
    map=$DATA_DIR/$set/chr20.gmap.gz
  fi
  panels=$work/panels/$set
  mkdir -p "$panels"
  bcf=$DATA_DIR/$set/ref.bcf
  if [ ! -s "$bcf.csi" ]; then
    bcf=$panels/ref.bcf
    bcftools view --threads 4 -Ob -o "$bcf" "$vcf" && bcftools index -f "$bcf"
  fi
  "$CONVERT" "$bcf" "$panels/ref.zelk" > /dev/null
  # --haploid runs take a haploid target: the first allele of every sample.
  haploid_target=$panels/target_haploid.vcf.gz
  bcftools +fixploidy "$target" -Oz -o "$haploid_target" -- -f 1 2>/dev/null && bcftools index -f "$haploid_target"
  roads="vcfgz=$vcf bcf=$bcf zelk=$panels/ref.zelk"
  [ "$set" = real ] || roads="bcf=$bcf zelk=$panels/ref.zelk"
  for road in $roads; do
    panel=${road#*=}
    for t in $THREADS; do
      for out in out.vcf out.vcf.gz out.bcf; do
        compare "$set/${road%%=*}/$out/t$t" "$panel" "$target" "$map" "$out" "$t" --out-gp-field --out-ap-field
      done
      compare "$set/${road%%=*}/out.vcf.gz-haploid/t$t" "$panel" "$haploid_target" "$map" out.vcf.gz "$t" --haploid
      for compr in zlib zstd; do
        compare "$set/${road%%=*}/out.bgen-$compr/t$t" "$panel" "$target" "$map" out.bgen "$t" --bgen-compr "$compr"
      done
    done
  done
done
echo "$n_runs runs compared, $n_diff differ"
[ "$n_diff" -eq 0 ]
