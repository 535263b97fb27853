#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal
# build, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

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

# In CI a warning in our own code fails the build.
werror=()
if [ "${CI:-}" = true ]; then werror=(-DOLMAR_WERROR=ON); fi

run_suite "tests" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}"
if [ "${OLMAR_SKIP_SANITIZERS:-0}" != 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite "tests under sanitizers" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DOLMAR_SANITIZE=ON -DOLMAR_BUILD_BENCH=OFF "${werror[@]}"
fi
exit $status
