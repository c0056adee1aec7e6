#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests and the example need and is missing.
# clang-14 with its sanitizer and libFuzzer runtimes (libclang-rt-14-dev) and its symbolizer
# (llvm-14, which names the frames of leak reports and their suppressions) builds the sanitizer
# build and the fuzz targets; sqlite3, bgzip, bcftools and plink2 write the fuzz seeds; Google
# Benchmark (libbenchmark-dev) builds the micro-benchmarks of -DVANTRAL_BENCH=ON.
set -euo pipefail
packages=(g++ cmake make pkg-config libhts-dev libsqlite3-dev zlib1g-dev libzstd-dev
          libboost-program-options-dev libboost-iostreams-dev libboost-filesystem-dev libboost-thread-dev
          googletest libgtest-dev bcftools tabix plink2 clang-14 libclang-rt-14-dev llvm-14 sqlite3
          libbenchmark-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
