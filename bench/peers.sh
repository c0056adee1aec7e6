#!/usr/bin/env bash
# Times Vantral against the peer tools (Beagle 5.4 with its bref3 panel, Minimac4 4.1.2 with its
# msav panel) in one run of the shared peer harness, and scores every output against the
# held-out truth. Vantral runs twice: with the panel as VCF/BCF ("vantral") and as a ZELK file
# made by zelk_convert ("vantral-zelk").
#
#   bash bench/peers.sh [EXPERIMENT ...]      (default: real mosaic_20000 mosaic_100000)
#
# Environment: DATA_DIR (/tmp/imputation-bench), REPEAT (3), THREADS ("1 8"),
# TOOLS ("beagle-bref3 minimac4 vantral vantral-zelk"), SHARED (the shared bench folder).
# The real example's panel is read as the bgzipped VCF it comes in; the synthetic panels as BCF.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export DATA_DIR=${DATA_DIR:-/tmp/imputation-bench}
SHARED=${SHARED:-$(cd "$root/../shared/bench" && pwd)}
REPEAT=${REPEAT:-3}
THREADS=${THREADS:-1 8}
TOOLS=${TOOLS:-beagle-bref3 minimac4 vantral vantral-zelk}
experiments=${*:-real mosaic_20000 mosaic_100000}

cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vantral zelk_convert
bin=$root/build/release/src/vantral
convert=$root/build/release/tools/zelk_convert/zelk_convert
[ -s "$DATA_DIR/real/target.vcf.gz" ] || MOSAIC_SIZES="20000 100000" bash "$SHARED/prepare.sh"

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
  [ -s "$dir/ref.zelk.idx" ] || "$convert" "$panel" "$dir/ref.zelk"
  # One command line for both Vantral runs: the run's output folder names the tool.
  cmd="case {out} in vantral-zelk_t*|*/vantral-zelk_t*) p=$dir/ref.zelk ;; *) p=$panel ;; esac;"
  cmd+=" $bin --h \$p --g {target} --m {gmap} --r 20 --threads {threads} --o {out}"
  TOOLS="$TOOLS" REPEAT="$REPEAT" CMD="$cmd" bash "$SHARED/run_peers.sh" "$dir" $THREADS
  peers+=("$dir/peers")
done
/usr/bin/python3 "$SHARED/summary.py" "${peers[@]}"
