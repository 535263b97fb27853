#!/usr/bin/env python3
"""A short run of midi_process_bench against the real olmar-sim and
midiserver, and its report: every measurement comes out, at one and two
ports every note sent comes back once and in order, through shared memory
and (at two) through the socket, the merger's clock and stamped packets are
timed, the idle olmar-sim sleeps, and the soak samples both processes.
Usage: process_bench_smoke_test.py MIDI_PROCESS_BENCH SCRIPTS_DIR"""
import os
import sys
import tempfile

import bench_smoke

bench, scripts = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as out:
    data = bench_smoke.run(bench, ["--seconds", "1", "--latency-count", "50", "--ports", "1,2", "--idle-seconds", "1",
                                   "--soak-seconds", "12", "--merge-dump-bytes", "2000", "--ahead-count", "20"], out,
                           "process-bench.json")
    failures = []
    for key in ("wakeup", "input", "output"):
        if data[key]["count"] != 50 or not 0 < data[key]["p50_us"] <= data[key]["p99_us"]:
            failures.append("%s: %s" % (key, data[key]))
    runs = [(s["ports"], s["receiving"], s["transport"]) for s in data["scale"]]
    if runs != [(1, "one connection", "shared memory"), (2, "one connection", "shared memory"),
                (2, "one per source", "shared memory"), (2, "one connection", "socket"),
                (2, "one per source", "socket")]:
        failures.append("scale runs: %s" % runs)
    for s in data["scale"] + [data["soak"]]:
        if not s["bytes_sent"] or s["bytes_received"] != s["bytes_sent"] or s["sim_bytes_out"] != s["bytes_sent"] \
                or s["notes_missing"] or s["notes_duplicated"] or s["notes_reordered"] or s["bytes_malformed"]:
            failures.append("notes at %d ports, %s: %s" % (s["ports"], s["receiving"], s))
    samples = data["soak"].get("samples", [])
    if len(samples) < 2 or not all(x[who]["rss_kb"] > 0 and x[who]["files"] > 0 and x[who]["threads"] > 0
                                   for x in samples for who in ("server", "sim")):
        failures.append("soak samples: %s" % samples)
    clock, ahead = data["clock_beside_dump"], data["stamped_ahead"]
    if not clock["clocks_sent"] or clock["dump_bytes_seen"] != 2000 or ahead["count"] != 20:
        failures.append("the merger: %s, %s" % (clock, ahead))
    if data["idle"]["sim_engine_state"] not in ("sleeping", "polling"):
        failures.append("idle: %s" % data["idle"])
    with open(os.path.join(out, "wakeup-us.txt")) as f:
        if len(f.read().split()) != 50:
            failures.append("wakeup-us.txt does not hold the 50 samples")
    report = bench_smoke.report(scripts, ["--process", os.path.join(out, "process-bench.json")], out)
    if report.count("\n| ") < 8 or "input latency p50" not in report or "soak: midiserver" not in report \
            or "clock beside a dump" not in report:
        failures.append("report:\n" + report)
    bench_smoke.finish(failures)
