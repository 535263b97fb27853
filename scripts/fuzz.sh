#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while, as many at once as
# there are cores:
#
#   scripts/fuzz.sh [SECONDS] [TARGET... | all]
#
# SECONDS per target (default 60); without targets, or with "all", every
# target. OLMAR_WERROR=ON makes warnings in our code errors (CI sets it). New inputs collect under
# build-fuzz/fuzz-runs/TARGET (the seed corpus in the tree is only read);
# a crashing input lands in build-fuzz/fuzz-runs/TARGET/crashes, and the
# script fails. Add such an input to fuzz/FOLDER/corpus once it is fixed: the
# replay test then keeps it fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
dir=${OLMAR_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
shift || true

all_targets=(iokit_wire midi_wire sim_control midi_driver_paths midi_setup_file midi_bundle_plist midi_file)
declare -A corpus=([iokit_wire]="" [midi_wire]=wire [sim_control]=sim-control [midi_driver_paths]=driver
                   [midi_setup_file]=setup [midi_bundle_plist]=bundle [midi_file]=midi-file)
if [ $# -eq 0 ] || [ "$1" = all ]; then
  targets=("${all_targets[@]}")
else
  targets=("$@")
fi
for t in "${targets[@]}"; do
  [ -v "corpus[$t]" ] || { echo "fuzz: no target $t (targets: ${all_targets[*]})" >&2; exit 2; }
done

start=$(date +%s)
if [ ! -f "$dir/build.ninja" ]; then
  mkdir -p "$dir"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOLMAR_SANITIZE=ON -DOLMAR_FUZZ=ON -DOLMAR_BUILD_BENCH=OFF -DOLMAR_WERROR="${OLMAR_WERROR:-OFF}" \
    > "$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
fi
cmake --build "$dir" --parallel "$olmar_jobs" --target "${targets[@]/%/_fuzzer}"
echo "== fuzz: built in $(($(date +%s) - start)) s; $seconds s per target"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run() {
  local t=$1 work="$dir/fuzz-runs/$1"
  mkdir -p "$work/corpus" "$work/crashes"
  local seeds=()
  [ -n "${corpus[$t]}" ] && seeds=("$root/fuzz/${corpus[$t]}/corpus")
  local begin=$SECONDS status=0
  "$dir/bin/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/" "$work/corpus" "${seeds[@]}" > "$work/log" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  echo "$t: exit $status after $((SECONDS - begin)) s, ${execs:-?} runs, corpus $(ls "$work/corpus" | wc -l)" \
    > "$work/summary"
  return $status
}

status=0
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$olmar_jobs" ]; do wait -n || true; done
  run "$t" &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    grep -E "ERROR|invariant broken|SUMMARY|Test unit written" "$dir/fuzz-runs/$t/log" | head -n 20 || true
  fi
  cat "$dir/fuzz-runs/$t/summary"
done
echo "== fuzz: done in $(($(date +%s) - start)) s"
exit $status
