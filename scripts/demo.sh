#!/usr/bin/env bash
# The demo: olmar-sim, midiserver and Olmar Control side by side.
# With a display, Olmar Control's window is the user's until it is closed.
# Without one, it runs under Xvfb: the demo picks a sample rate in the
# window, keeps a screenshot and prints what the unit's state became.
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

# ---- Olmar Control -------------------------------------------------------------

unit_state() {
  "$bin/olmar-sim" status | python3 -c '
import json, sys
s = json.load(sys.stdin)
rates = {1: "44.1 kHz", 2: "48 kHz", 3: "88.2 kHz", 4: "96 kHz", 5: "176.4 kHz", 6: "192 kHz"}
clocks = {12: "internal", 7: "R-BUS"}
for box in s["boxes"]:
    if box["attached"]:
        print("demo: box %d (%s): sample rate %s (code %d), clock %s (code %d), R-BUS source %d" % (
            box["index"], box["name"], rates.get(box["sampleRateCode"], "?"), box["sampleRateCode"],
            clocks.get(box["clockSourceCode"], "?"), box["clockSourceCode"], box["rbusSource"]))'
}

# until_ok SECONDS COMMAND...: until the command succeeds.
until_ok() {
  local tries=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "demo: gave up waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}
window_named() { xdotool search --onlyvisible --name "^$1\$" | head -1 | grep -q .; }
rate_code_is() {
  "$bin/olmar-sim" status | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["settings"]["sampleRateCode"] != int(sys.argv[1]))' "$1"
}

echo "== Olmar Control"
unit_state
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "demo: Olmar Control is open on $DISPLAY; close its window to go on"
  "$bin/Olmar Control" >"$logs/olmar-control.log" 2>&1
  unit_state
else
  echo "demo: no display; Olmar Control runs under Xvfb"
  exec 3< <(Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 800x600x24 2>"$logs/xvfb.log" & echo "pid $!")
  read -r _ xvfb_pid <&3
  pids+=("$xvfb_pid")
  read -r -t 30 display_number <&3
  export DISPLAY=:$display_number
  # A window manager, as on a desktop.
  openbox --sm-disable >"$logs/openbox.log" 2>&1 &
  pids+=($!)
  until_ok 30 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"

  "$bin/Olmar Control" >"$logs/olmar-control.log" 2>&1 &
  app=$!
  pids+=("$app")
  until_ok 60 window_named "Olmar Control Panel"
  eval "$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --name '^Olmar Control Panel$' | head -1)")"
  sleep 1

  # The Sample Rate box lies at (72, 95) in the panel, which starts at (1, 24)
  # in the window; its list holds 44.1, 48, 88.2 and 96 kHz.
  echo "demo: choosing 88.2 kHz in the Sample Rate box"
  xdotool mousemove $((X + 1 + 72 + 35)) $((Y + 24 + 95 + 10)) click 1
  until_ok 20 window_named menu
  sleep 0.5  # a menu ignores a click that comes right after it opened
  menu=$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --name '^menu$' | head -1)")
  menu_x=$(sed -n 's/^X=//p' <<<"$menu")
  menu_y=$(sed -n 's/^Y=//p' <<<"$menu")
  item=$(( ($(sed -n 's/^HEIGHT=//p' <<<"$menu") - 4) / 4 ))
  xdotool mousemove $((menu_x + 30)) $((menu_y + 2 + 2 * item + item / 2)) click 1
  xdotool mousemove 5 590
  until_ok 20 rate_code_is 3
  sleep 1

  mkdir -p "$root/build/artifacts"
  shot="$root/build/artifacts/demo-olmar-control.png"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot"
  echo "demo: screenshot of the window: $shot"
  unit_state

  # The close button is the first at the left of the title bar.
  xdotool mousemove $((X + 14)) $((Y + 12)) click 1
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app" 2>/dev/null; then echo "demo: Olmar Control did not quit" >&2; exit 1; fi
  echo "demo: Olmar Control quit through its close button"
fi

echo "demo: the logs are in $OLMAR_RUNTIME_DIR."
if [ -t 0 ]; then
  echo "demo: olmar-sim and midiserver go on running; with OLMAR_RUNTIME_DIR=$OLMAR_RUNTIME_DIR"
  echo "demo: build/bin/midiclient reaches them (see docs/midiserver.md). Ctrl-C stops everything."
  wait
fi
