#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal
# build, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer. In CI (CI=true) also the length of our
# functions (scripts/long_functions.py), the Debian package with
# lintian (scripts/package.sh), the threaded parts' tests under
# ThreadSanitizer and a short run of every fuzz target (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
jobs=$olmar_jobs

bash "$root/scripts/setup.sh"

status=0
run_suite() {
  local name=$1 dir=$2; shift 2
  echo "== $name: build"
  bash "$root/scripts/build.sh" "$dir" "$@"
  echo "== $name: test"
  # Window tests (label "gui") run after the rest, one at a time, so that a
  # busy machine does not starve the programs they drive.
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE gui) || status=1
  (cd "$dir" && ctest --output-on-failure --timeout 600 -L gui) || status=1
}

# In CI a warning in our own code fails the build (the clang builds below too).
werror=()
if [ "${CI:-}" = true ]; then werror=(-DOLMAR_WERROR=ON); fi

run_suite "tests" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}"
if [ "${OLMAR_SKIP_SANITIZERS:-0}" != 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite "tests under sanitizers" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DOLMAR_SANITIZE=ON -DOLMAR_BUILD_BENCH=OFF "${werror[@]}"
fi

# The threaded parts (the run loop, midiserver with the plug-in and its
# clients, the JACK bridge) under ThreadSanitizer: only the tests labelled
# "threads", and only what they need built. Every program they start comes
# from the same build. Reports, from the tests and from the processes they
# start, go to files rather than to exit statuses (which some tests check):
# any report file fails the run.
run_tsan() {
  local dir=$root/build-tsan begin=$SECONDS
  echo "== tests under ThreadSanitizer: build"
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMAR_TSAN=ON \
      -DOLMAR_BUILD_BENCH=OFF "${werror[@]}"
  fi
  cmake --build "$dir" --parallel "$jobs" --target olmar_threaded_tests
  local program
  for program in bin/midiserver bin/midiclient bin/olmar-sim \
      "lib/MIDI Drivers/Kestrane1394MidiPlugin.bundle/Contents/MacOS/Kestrane1394MidiPlugin"; do
    # Not grep -q: it stops reading at the first match, and nm then fails on
    # the broken pipe (pipefail).
    if ! nm -D "$dir/$program" | grep __tsan_func_entry > /dev/null; then
      echo "$program is not built with ThreadSanitizer"
      return 1
    fi
  done
  echo "== tests under ThreadSanitizer: test"
  local reports=$dir/tsan-reports result=0
  rm -rf "$reports"
  mkdir -p "$reports"
  (cd "$dir" && TSAN_OPTIONS="suppressions=$root/tests/tsan.supp log_path=$reports/report exitcode=0" \
    ctest --output-on-failure --parallel "$jobs" --timeout 600 -L threads) || result=1
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    echo "ThreadSanitizer reported in $(ls "$reports" | wc -l) process(es)"
    result=1
  fi
  echo "== tests under ThreadSanitizer: $((SECONDS - begin)) s"
  return $result
}

if [ "${CI:-}" = true ]; then
  # Functions stay short: none of ours over 80 lines outside tests and benchmarks.
  echo "== functions over 80 lines"
  /usr/bin/python3 "$root/scripts/long_functions.py" --build "$root/build" || status=1
  echo "== Debian package"
  bash "$root/scripts/package.sh" || status=1
  run_tsan || status=1
  echo "== fuzzing"
  OLMAR_WERROR=ON bash "$root/scripts/fuzz.sh" "${OLMAR_FUZZ_SECONDS:-45}" || status=1
fi
exit $status
