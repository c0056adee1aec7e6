#!/usr/bin/env bash
# Haploid targets in the forms tools write them, on the bundled example (made by
# scripts/run_example.sh): its 203 samples cut to their first allele and written with one value
# a sample, with the allele written twice ("a|a" and "a/a", as pseudo-diploid males on X), and
# as a BCF whose records keep a padded second slot (a subset of a file with diploid samples).
# Each is imputed under --haploid with the panel as VCF/BCF, and its output compared byte for
# byte with the one-value target's (the clock frozen, as scripts/same_output.sh does).
#
# Then the pseudo-diploid target imputed without --haploid, in diploid coding: how close half
# its dosage comes to the haploid run's dosage, over the markers the target does not type
# (mean and largest absolute difference, share of dosages more than 0.05 apart), and how many
# of its hard calls are heterozygous or carry another allele than the haploid call.
#
#   bash bench/haploid_forms.sh [BINARY]      (default: build/release/src/vantral)
#
# Environment: REGION (20:1000000-4000000), THREADS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$root/build/release/src/vantral}")
region=${REGION:-20:1000000-4000000}
threads=${THREADS:-2}
src=$root/example/data/shapeit4-example/usr/share/doc/shapeit4/examples/test
target=$root/example/data/target.vcf.gz
[ -s "$target.csi" ] || { echo "run scripts/run_example.sh first" >&2; exit 2; }
faketime_lib=$(bash "$root/scripts/faketime_lib.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The forms of one haploid target.
bcftools +fixploidy "$target" -Oz -o haploid.vcf.gz -- -f 1 2>/dev/null
# twice PHASE_CHAR OUT: every sample's allele (its GT, the first FORMAT field) written twice.
twice() {
  bcftools view haploid.vcf.gz | awk -v sep="$1" 'BEGIN { OFS = "\t" }
    /^#/ { print; next }
    { for (i = 10; i <= NF; ++i) sub(/^[^:]+/, "&" sep "&", $i); print }' | bgzip -c > "$2"
}
twice "|" twice_phased.vcf.gz
twice "/" twice_unphased.vcf.gz
# A diploid sample beside the haploid ones makes every record two values wide; the subset
# without it keeps that width, each sample padded after its allele.
bcftools view haploid.vcf.gz | awk 'BEGIN { OFS = "\t" }
  /^##/ { print; next }
  /^#/ { print $0, "WIDE"; next }
  { print $0, ($9 == "GT" ? "0|0" : "0|0:.") }' | bgzip -c > wide.vcf.gz
bcftools view -s ^WIDE -Ob -o padded.bcf wide.vcf.gz
for t in haploid.vcf.gz twice_phased.vcf.gz twice_unphased.vcf.gz padded.bcf; do bcftools index -f "$t"; done

run() {
  LD_PRELOAD=$faketime_lib FAKETIME='2026-12-15 12:00:00' FAKETIME_DONT_FAKE_MONOTONIC=1 \
    "$bin" --h "$src/reference.vcf.gz" --g "$1" --m "$src/chr20.b37.gmap.gz" --r "$region" --threads "$threads" \
    --o "$2" "${@:3}" > "${2%%.*}.console" 2>&1 || { echo "$1: exit $? ($(tail -n 1 "${2%%.*}.console"))"; return 1; }
}

echo "haploid target under --haploid, panel as VCF: output against the one-value target's"
run haploid.vcf.gz out_haploid.vcf.gz --haploid
for form in twice_phased twice_unphased padded; do
  input=$form.vcf.gz
  [ "$form" = padded ] && input=padded.bcf
  run "$input" "out_$form.vcf.gz" --haploid
  verdict=DIFFERENT
  cmp -s "out_$form.vcf.gz" out_haploid.vcf.gz && verdict=same
  cmp -s "out_$form.vcf.targ_only_variants.gz" out_haploid.vcf.targ_only_variants.gz || verdict="$verdict (list differs)"
  warned=$(grep -c 'ploidy assumed by Vantral \[2/1\]' "out_$form.console" || true)
  printf '  %-16s %s (first-marker warning: %s)\n' "$form" "$verdict" "$([ "$warned" -gt 0 ] && echo yes || echo no)"
done

echo
echo "pseudo-diploid target in diploid coding (no --haploid): DS/2 against the haploid run's DS"
run twice_phased.vcf.gz out_diploid.vcf.gz
/usr/bin/python3 - "$target" <<'EOF'
import subprocess, sys
def query(fmt, path):
    return subprocess.run(['bcftools', 'query', '-f', fmt, path], check=True, capture_output=True,
                          text=True).stdout.splitlines()
typed = set(query('%POS:%REF:%ALT\n', sys.argv[1]))
def read(path):
    rows = {}
    for line in query('%POS:%REF:%ALT[\t%GT:%DS]\n', path):
        key, *fields = line.split('\t')
        if key not in typed:
            rows[key] = [(gt, float(ds)) for gt, ds in (f.split(':') for f in fields)]
    return rows
haploid, diploid = read('out_haploid.vcf.gz'), read('out_diploid.vcf.gz')
n = over = het = other = 0
total = largest = 0.0
for key, calls in haploid.items():
    for (hgt, hds), (dgt, dds) in zip(calls, diploid[key]):
        d = abs(dds / 2 - hds)
        n += 1
        total += d
        largest = max(largest, d)
        over += d > 0.05
        a, b = dgt[0], dgt[2]
        het += a != b
        other += a == b and a != hgt
print(f"  markers not typed: {len(haploid)}, dosages compared: {n}")
print(f"  mean |DS/2 - DS_haploid|: {total / n:.5f}, largest: {largest:.3f}, "
      f"more than 0.05 apart: {100 * over / n:.3f} %")
print(f"  diploid hard calls heterozygous: {100 * het / n:.3f} %, "
      f"homozygous for another allele than the haploid call: {100 * other / n:.3f} %")
EOF
