#!/usr/bin/env python3
"""A short run of midi_play_bench against the real olmar-sim, midiserver and
midiclient play, and its row in the report: every note comes to the wire, the
figures are in order, and the worst gaps are named.
Usage: play_bench_smoke_test.py MIDI_PLAY_BENCH SCRIPTS_DIR"""
import os
import sys
import tempfile

import bench_smoke

bench, scripts = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as out:
    data = bench_smoke.run(bench, ["--notes", "12"], out, "play-bench.json")
    failures = []
    if data["count"] != 11 or not 0 <= data["p50_us"] <= data["p99_us"] <= data["max_us"]:
        failures.append("gaps: %s" % data)
    if len(data["worst_gaps"]) != 3 or not all(g["file_gap_ms"] > 0 for g in data["worst_gaps"]):
        failures.append("worst gaps: %s" % data["worst_gaps"])
    report = bench_smoke.report(scripts, ["--play", os.path.join(out, "play-bench.json")], out)
    if "midiclient play: gap at the MIDI out" not in report or "(12 notes" not in report:
        failures.append("report:\n" + report)
    bench_smoke.finish(failures)
