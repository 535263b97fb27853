#!/usr/bin/env bash
# The demo: olmar-sim, midiserver and Olmar Control side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
echo "demo: the programs are built in $root/build/bin; olmar-sim, midiserver and Olmar Control are still to come."
