#!/usr/bin/env bash
# Builds build/ (RelWithDebInfo), runs every benchmark of the MIDI path and
# prints one markdown table of figures and ratios, with the machine it ran on.
# Pictures and raw figures go to build/artifacts/.
#
#   bash scripts/bench.sh                  # the full run: 60 s per scale run
#   BENCH_SECONDS=10 bash scripts/bench.sh # a shorter run for trying it out
#
# BENCH_LATENCY_COUNT sets the number of latency samples (default 5000; at
# most 2000 of the output latency from idle, 13 ms apart), BENCH_PORTS the
# port counts of the scale runs (default 1,32,160), BENCH_JACK_COUNT the
# number of round trips through JACK and through the socket (default 1000),
# BENCH_JACK_EVENTS the notes from JACK timed at the wire (default 4000, a
# minute; the JACK rows, with the full-size JACK run of BENCH_SECONDS, are
# left out without jackd), BENCH_IDLE_SECONDS the idle measurement (default
# 10) and BENCH_SOAK_SECONDS a long run at 160 ports that samples both
# processes' memory, open files and threads every 10 s (default 0: none; the
# target is judged on BENCH_SOAK_SECONDS=3600). BENCH_COMPLETION_INTERVAL_MAX
# runs olmar-sim with that longest interval between completions (1 to 64
# cycles; default olmar-sim's 6), to weigh input latency under load against
# the CPU it costs. BENCH_PLAY_NOTES sets the notes midiclient play times at
# the wire (default 300, 14 s). The process benchmark also times the merger
# at a destination, at the wire (about 25 s): a clock beside a 40000-byte
# dump (BENCH_DUMP_BYTES) and 500 packets stamped 10-500 ms ahead
# (BENCH_AHEAD_COUNT). Every full-size CPU row is divided by the floor (two
# bare processes carrying the same bytes, woken as olmar-sim and midiserver
# wake) and by JACK's own cost of the same MIDI (jackd2 and two clients, at
# 32 and 64 frames; left out without jackd), each run for BENCH_SECONDS.
# Run scripts/setup.sh first on a fresh clone (gnuplot-nox draws the pictures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${BENCH_SECONDS:-60}
latency_count=${BENCH_LATENCY_COUNT:-5000}
jack_count=${BENCH_JACK_COUNT:-1000}
jack_events=${BENCH_JACK_EVENTS:-4000}
ports=${BENCH_PORTS:-1,32,160}
idle_seconds=${BENCH_IDLE_SECONDS:-10}
soak_seconds=${BENCH_SOAK_SECONDS:-0}
completion_interval_max=${BENCH_COMPLETION_INTERVAL_MAX:-}
dump_bytes=${BENCH_DUMP_BYTES:-40000}
ahead_count=${BENCH_AHEAD_COUNT:-500}

# Build output goes to standard error: standard output is the table.
bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" --target midi_process_bench midi_jack_bench midi_play_bench midi_floor_bench midi_jack_cost_bench >&2

artifacts="$root/build/artifacts"
raw="$artifacts/bench"
mkdir -p "$raw"
rm -f "$raw"/*.json "$raw"/*.txt

model=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
[ -n "$model" ] || model=$(sed -n 's/^\(Hardware\|cpu model\)[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Micro benchmarks: ours against a peer in one binary, when it is built.
micro_args=()
if [ -x "$root/build/bin/midi_path_bench" ]; then
  echo "bench: midi_path_bench" >&2
  if awk "BEGIN { exit !($seconds >= 60) }"; then reps=5; min_time=0.5; else reps=3; min_time=0.1; fi
  "$root/build/bin/midi_path_bench" --benchmark_format=json --benchmark_out_format=json \
    --benchmark_out="$raw/micro.json" --benchmark_repetitions=$reps \
    --benchmark_report_aggregates_only=true --benchmark_min_time=$min_time >/dev/null
  micro_args=(--micro "$raw/micro.json")
else
  echo "bench: no build/bin/midi_path_bench; the micro benchmarks are left out" >&2
fi

# The baselines of the full-size CPU: the floor at the default interval and
# at the run's own, and JACK's own cost of the same MIDI at 32 and 64 frames.
intervals=6
[ -z "$completion_interval_max" ] || [ "$completion_interval_max" = 6 ] || intervals="6,$completion_interval_max"
echo "bench: midi_floor_bench, $seconds s at intervals of $intervals cycles" >&2
"$root/build/bin/midi_floor_bench" --seconds "$seconds" --intervals "$intervals" --out "$raw" >/dev/null
baseline_args=(--floor "$raw/floor-bench.json")
if [ -x /usr/bin/jackd ]; then
  echo "bench: midi_jack_cost_bench, $seconds s at 32 and 64 frames" >&2
  "$root/build/bin/midi_jack_cost_bench" --seconds "$seconds" --periods 32,64 --out "$raw" >/dev/null
  baseline_args+=(--jack-cost "$raw/jack-cost.json")
else
  echo "bench: no /usr/bin/jackd (package jackd2); JACK's own cost is left out" >&2
fi

# The process benchmark: olmar-sim, midiserver and the plug-in as a user runs them.
echo "bench: midi_process_bench, scale runs of $seconds s at $ports ports, idle $idle_seconds s, soak $soak_seconds s" >&2
moderation_args=()
[ -z "$completion_interval_max" ] || moderation_args=(--completion-interval-max "$completion_interval_max")
"$root/build/bin/midi_process_bench" --seconds "$seconds" --latency-count "$latency_count" \
  --ports "$ports" --idle-seconds "$idle_seconds" --soak-seconds "$soak_seconds" "${moderation_args[@]}" \
  --merge-dump-bytes "$dump_bytes" --ahead-count "$ahead_count" \
  --out "$raw" >/dev/null

# The round trip through JACK, beside a socket client's, against one midiserver,
# and the timing of events from JACK at the wire.
jack_args=()
if [ -x /usr/bin/jackd ]; then
  echo "bench: midi_jack_bench, $jack_count round trips each way, $jack_events notes from JACK, full size for $seconds s" >&2
  "$root/build/bin/midi_jack_bench" --count "$jack_count" --events "$jack_events" --seconds "$seconds" --out "$raw" >/dev/null
  jack_args=(--jack "$raw/jack-bench.json")
else
  echo "bench: no /usr/bin/jackd (package jackd2); the JACK round trip is left out" >&2
fi

# midiclient play's timing at the wire.
echo "bench: midi_play_bench, ${BENCH_PLAY_NOTES:-300} notes" >&2
"$root/build/bin/midi_play_bench" --notes "${BENCH_PLAY_NOTES:-300}" --out "$raw" >/dev/null

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
machine="$(nproc) CPUs, ${model:-unknown CPU}; load average $load_before before, $load_after after"
command="bash scripts/bench.sh"
[ "$seconds" = 60 ] || command="BENCH_SECONDS=$seconds $command"
[ "$soak_seconds" = 0 ] || command="BENCH_SOAK_SECONDS=$soak_seconds $command"
[ -z "$completion_interval_max" ] || command="BENCH_COMPLETION_INTERVAL_MAX=$completion_interval_max $command"

# The results are dated here, in the table they make, not in the README.
run="$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
python3 "$root/scripts/bench_report.py" --process "$raw/process-bench.json" "${micro_args[@]}" "${jack_args[@]}" \
  --play "$raw/play-bench.json" "${baseline_args[@]}" \
  --artifacts "$artifacts" --machine "$machine" --command "$command" --run "$run"
