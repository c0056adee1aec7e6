#!/usr/bin/env bash
# Builds every fuzz target with clang, writes the seed corpora and runs each target for
# N_MINUTES, two targets at a time with one job each; then prints the executions and the
# coverage (libFuzzer's cov and ft counters) each target reached. Exits 1 when a target left a
# crash, leak, timeout or out-of-memory input behind (kept in its artifacts directory).
#
#   bash fuzz/run_all.sh N_MINUTES [TARGET ...]        (default: every target of fuzz/CMakeLists.txt)
#
# Environment: BUILD_DIR (build/fuzz), CC_FUZZ / CXX_FUZZ (clang-14 / clang++-14),
# PARALLEL (2). The corpus each run grows is kept in BUILD_DIR/runs/TARGET/corpus and is the
# starting point of the next run, with the seeds.
set -euo pipefail
minutes=${1:?usage: run_all.sh N_MINUTES [TARGET ...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/fuzz}
parallel=${PARALLEL:-2}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^vantral_fuzz_target(\([a-z_0-9]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
fi

CC=${CC_FUZZ:-clang-14} CXX=${CXX_FUZZ:-clang++-14} cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTRAL_FUZZ=ON -DVANTRAL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]}" zelk_fuzz_seeds >/dev/null
# The BGEN seeds are the program's own output: a plain build of it writes them.
cmake -S "$root" -B "$build/program" -DCMAKE_BUILD_TYPE=Release -DVANTRAL_TESTS=OFF >/dev/null
cmake --build "$build/program" -j 4 --target vantral >/dev/null
rm -rf "$build/seeds"
bash "$root/fuzz/make_seeds.sh" "$build/seeds" "$build/program/src/vantral" "$build/fuzz/zelk_fuzz_seeds" >/dev/null

# The targets write their input files to a scratch directory: memory is faster than disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

run_one() {
  local target=$1 dir=$build/runs/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir"/fuzz-*.log
  (cd "$dir" && "$build/fuzz/$target" -jobs=1 -workers=1 -max_total_time=$((minutes * 60)) -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus "$build/seeds/$target" \
    >"$dir/run.log" 2>&1) || true
}

running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-26s %14s %8s %8s %10s %s\n' target executions cov ft corpus findings
for target in "${targets[@]}"; do
  dir=$build/runs/$target
  log=$(ls "$dir"/fuzz-*.log 2>/dev/null | head -n 1)
  log=${log:-$dir/run.log}
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(find "$dir/corpus" -type f | wc -l)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  [ "$findings" -eq 0 ] || status=1
  printf '%-26s %14s %8s %8s %10s %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$findings"
done
exit $status
