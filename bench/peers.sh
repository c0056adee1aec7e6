#!/usr/bin/env bash
# Times Vantral against the peer tools (Beagle 5.4, Minimac4 4.1.2) in one run of the shared
# peer harness, and scores every output against the held-out truth.
#
#   bash bench/peers.sh [EXPERIMENT ...]      (default: real mosaic_20000)
#
# Environment: DATA_DIR (/tmp/imputation-bench), REPEAT (3), THREADS ("1 8"),
# TOOLS ("beagle beagle-bref3 minimac4 vantral"), SHARED (the shared bench folder).
# The real example is read as the bgzipped VCF it comes in; the synthetic panels as BCF.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
SHARED=${SHARED:-$(cd "$root/../shared/bench" && pwd)}
REPEAT=${REPEAT:-3}
THREADS=${THREADS:-1 8}
TOOLS=${TOOLS:-beagle beagle-bref3 minimac4 vantral}
experiments=${*:-real mosaic_20000}

cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vantral
bin=$root/build/release/src/vantral
[ -s "$DATA_DIR/real/target.vcf.gz" ] || bash "$SHARED/prepare.sh"

peers=()
for exp in $experiments; do
  dir=$DATA_DIR/$exp
  panel=$dir/ref.vcf.gz
  if [ "$exp" != real ]; then
    panel=$dir/ref.bcf
    if [ ! -s "$panel.csi" ]; then
      bcftools view --threads "$(nproc)" -Ob -o "$panel" "$dir/ref.vcf.gz"
      bcftools index -f "$panel"
    fi
  fi
  TOOLS="$TOOLS" REPEAT="$REPEAT" \
    CMD="$bin --h $panel --g {target} --m {gmap} --r 20 --threads {threads} --o {out}" \
    bash "$SHARED/run_peers.sh" "$dir" $THREADS
  peers+=("$dir/peers")
done
/usr/bin/python3 "$SHARED/summary.py" "${peers[@]}"
