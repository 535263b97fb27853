#!/usr/bin/env bash
# The demo: olmar-sim, midiserver and Olmar Control side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"

bin="$root/build/bin"
# A runtime folder of the demo's own, so that it meets no other olmar-sim.
export OLMAR_RUNTIME_DIR="${OLMAR_RUNTIME_DIR:-$(mktemp -d /tmp/olmar-demo.XXXXXX)}"
logs="$OLMAR_RUNTIME_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# wait_for FILE TEXT: until a program has written TEXT into its log.
wait_for() {
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: \"$2\" did not come; see $1" >&2
  return 1
}

# The kernel extension and two units (MIDI ports 2 out / 3 in, and 1 / 1),
# every MIDI out cabled back to the MIDI in of the same port.
"$bin/olmar-sim" run --unit 2:3 --unit 1:1 --loopback >"$logs/olmar-sim.log" 2>&1 &
pids+=($!)
wait_for "$logs/olmar-sim.log" "olmar-sim: ready"

# The MIDI server with the plug-in just built.
"$bin/midiserver" --drivers "$root/build/lib/MIDI Drivers" --setup "$logs/midisetup.plist" \
  >"$logs/midiserver.log" 2>&1 &
pids+=($!)
wait_for "$logs/midiserver.log" "midiserver: ready"
echo "== the MIDI setup"
"$bin/midiclient" list

port="Kestrane1394 MIDI Device 01 Port 1"
echo "== 90 3C 40 sent to \"$port\" comes back through the loopback:"
"$bin/midiclient" receive "$port" --count 1 >"$logs/received.txt" 2>"$logs/receiver.log" &
receiver=$!
wait_for "$logs/receiver.log" "receiving from"  # the source is enabled now
"$bin/midiclient" send "$port" 90 3C 40
wait_for "$logs/received.txt" " 90 3C 40" || true
kill "$receiver" 2>/dev/null || true
cat "$logs/received.txt"

echo "demo: the logs are in $OLMAR_RUNTIME_DIR."
if [ -t 0 ]; then
  echo "demo: olmar-sim and midiserver go on running; with OLMAR_RUNTIME_DIR=$OLMAR_RUNTIME_DIR"
  echo "demo: build/bin/midiclient reaches them (see README). Ctrl-C stops everything."
  wait
fi
