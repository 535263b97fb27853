#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [build-dir] [cmake options...]
# Options given are applied to an existing folder too (cmake keeps the rest of
# its cache). OLMAR_JOBS limits the jobs (scripts/jobs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
dir=${1:-$root/build}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@"
elif [ $# -gt 0 ]; then
  cmake -S "$root" -B "$dir" "$@"
fi
cmake --build "$dir" --parallel "$olmar_jobs"
