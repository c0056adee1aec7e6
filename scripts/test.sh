#!/usr/bin/env bash
# Sets up a fresh machine, builds the project with warnings as errors and runs the whole test
# suite twice: in a release build with GCC, then in a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer. The clang build also compiles the libFuzzer targets and runs each
# over its seed corpus as part of its suite. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVANTRAL_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# A sanitizer build directory configured with another compiler is made anew.
if [ -f build/sanitize/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' build/sanitize/CMakeCache.txt; then
  rm -rf build/sanitize
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVANTRAL_SANITIZE=ON \
  -DVANTRAL_WERROR=ON -DVANTRAL_FUZZ_SEEDS=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
