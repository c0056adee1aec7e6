#!/usr/bin/env bash
# Accuracy of a region imputed as consecutive chunks (one run each, default buffer, joined with
# bcftools concat) against one run over the whole region, on the real experiment of the shared
# peer harness (make it with ../shared/bench/prepare.sh). Prints per chunk size the joined
# records, the mean copying states per haplotype, the hard-call discordance with the truth over
# the markers the target does not type, and the aggregate r² of accuracy.py.
#
#   bash bench/chunk_size.sh [BINARY]      (default: build/release/src/vantral)
#
# Environment: DATA_DIR (/tmp/imputation-bench), SIZES ("100000 250000 500000 1000000"),
# START (1000000), END (4000000), THREADS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$root/build/release/src/vantral}")
data=${DATA_DIR:-/tmp/imputation-bench}/real
sizes=${SIZES:-100000 250000 500000 1000000}
start=${START:-1000000}
end=${END:-4000000}
threads=${THREADS:-2}
accuracy=$root/../shared/bench/accuracy.py
[ -s "$data/truth.vcf.gz" ] || { echo "no $data: run ../shared/bench/prepare.sh first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run REGION OUT: one imputation; its console goes beside the output.
run() {
  "$bin" --h "$data/ref.vcf.gz" --g "$data/target.vcf.gz" --m "$data/chr20.gmap.gz" --r "$1" \
    --threads "$threads" --o "$2" > "${2%.vcf.gz}.console" 2>&1
}

# Hard calls whose ALT allele count differs from the truth, over the panel's markers at
# positions the target does not type.
discordance() {
  /usr/bin/python3 - "$1" "$data" <<'EOF'
import subprocess, sys
out, data = sys.argv[1], sys.argv[2]
def query(fmt, path):
    return subprocess.run(['bcftools', 'query', '-f', fmt, path], check=True, capture_output=True,
                          text=True).stdout.splitlines()
def counts(path):
    calls = {}
    for line in query('%CHROM:%POS:%REF:%ALT[\t%GT]\n', path):
        key, *gt = line.split('\t')
        calls[key] = [int(g[0]) + int(g[2]) for g in gt]
    return calls
typed = set(query('%CHROM:%POS\n', data + '/target.vcf.gz'))
truth = counts(data + '/truth.vcf.gz')
wrong = total = 0
for key, calls in counts(out).items():
    if key.rsplit(':', 2)[0] in typed or key not in truth:
        continue
    wrong += sum(a != b for a, b in zip(calls, truth[key]))
    total += len(calls)
print(f"{100 * wrong / total:.2f} %")
EOF
}

report() {
  local label=$1 out=$2 consoles=("${@:3}")
  local records states r2
  records=$(bcftools view -H "$out" | wc -l)
  states=$(grep -ah 'States' "${consoles[@]}" | sed 's/.*\[\([0-9]*\)\/.*/\1/' |
    awk '{ s += $1 } END { printf "%d", s / NR + 0.5 }')
  r2=$(/usr/bin/python3 "$accuracy" "$out" --truth "$data/truth.vcf.gz" --ref "$data/ref.vcf.gz" \
    --target "$data/target.vcf.gz" | awk '$1 == "(0,0.5]" { print $3 }')
  printf '| %s | %s | %s | %s | %s |\n' "$label" "$records" "$states" "$(discordance "$out")" "$r2"
}

echo "| chunks | records | copying states per haplotype (mean) | discordance | r² |"
echo "|---|---:|---:|---:|---:|"
run "20:$start-$end" "$work/single.vcf.gz"
report "one run" "$work/single.vcf.gz" "$work/single.console"
for size in $sizes; do
  dir=$work/c$size
  mkdir -p "$dir"
  files=()
  for ((a = start; a < end; a += size)); do
    b=$((a + size - 1))
    [ "$b" -ge $((end - 1)) ] && b=$end
    run "20:$a-$b" "$dir/chunk_$a.vcf.gz"
    files+=("$dir/chunk_$a.vcf.gz")
  done
  bcftools concat -Oz -o "$dir/joined.vcf.gz" "${files[@]}" 2>/dev/null
  report "$((size / 1000)) kb (${#files[@]})" "$dir/joined.vcf.gz" "$dir"/chunk_*.console
done
