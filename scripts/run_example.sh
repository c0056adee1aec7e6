#!/usr/bin/env bash
# Sets up a fresh machine, builds Vantral and imputes the public 1000 Genomes example of the
# Debian package shapeit4-example (chr20:1-4 Mb): 203 held-out samples typed at the array
# sites present in the 300-sample reference panel, with the package's genetic map.
#
#   bash scripts/run_example.sh [THREADS]      (default: every core of the machine)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
threads=${1:-$(nproc)}
bash scripts/deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target vantral

data=$root/example/data
out=$root/example/out
mkdir -p "$data" "$out"
cd "$data"
if [ ! -d shapeit4-example ]; then
  echo "fetching the Debian package shapeit4-example" >&2
  apt-get download -qq shapeit4-example
  dpkg -x shapeit4-example_*.deb shapeit4-example
fi
src=$data/shapeit4-example/usr/share/doc/shapeit4/examples/test

# Target: the 203 samples of unphased.vcf.gz at the array (scaffold) sites that the panel
# holds with the same alleles; its few unphased genotypes are set phased.
if [ ! -s target.vcf.gz.csi ]; then
  bcftools isec -c none -n=2 -w1 "$src/scaffold.vcf.gz" "$src/reference.vcf.gz" -Oz -o array_sites.vcf.gz
  bcftools index -f array_sites.vcf.gz
  bcftools view -T array_sites.vcf.gz "$src/unphased.vcf.gz" -Ou |
    bcftools +setGT -Oz -o target.vcf.gz -- -t a -n p 2>/dev/null
  bcftools index -f target.vcf.gz
fi

start=$(date +%s.%N)
"$root/build/release/src/vantral" --h "$src/reference.vcf.gz" --g "$data/target.vcf.gz" --m "$src/chr20.b37.gmap.gz" \
  --r 20:1000000-4000000 --o "$out/imputed.vcf.gz" --threads "$threads" --l "$out/imputed.log"
end=$(date +%s.%N)
echo
echo "Imputed example written to $out/imputed.vcf.gz (log: $out/imputed.log)"
awk -v a="$start" -v b="$end" -v t="$threads" 'BEGIN { printf "Wall time: %.2f s with %d thread(s)\n", b - a, t }'
