#!/usr/bin/env python3
"""A short run of midi_jack_bench on a real jackd, olmar-sim and midiserver,
and its rows in the report: the notes come back both ways (all but one or
two on a busy machine), and the round trips are at least the wire's time.
Usage: jack_bench_smoke_test.py MIDI_JACK_BENCH SCRIPTS_DIR (exit 77: no jackd)"""
import json
import os
import subprocess
import sys
import tempfile

bench, scripts = sys.argv[1], sys.argv[2]
if not os.access("/usr/bin/jackd", os.X_OK):
    print("jackd (package jackd2) is not installed")
    sys.exit(77)
with tempfile.TemporaryDirectory() as out:
    subprocess.run([bench, "--count", "20", "--out", out], check=True, stdout=subprocess.DEVNULL, timeout=100)
    data = json.load(open(os.path.join(out, "jack-bench.json")))
    failures = []
    for side in ("jack", "socket"):
        # Lost notes are a figure the bench reports, not a fault here: with
        # the test's jackd not real-time, a busy machine (four busy loops on
        # two cores) has been seen to lose one of the 20 through JACK.
        trip = data[side]["round_trip"]
        lost = data[side]["lost"]
        if lost > 2 or trip["count"] != 20 - lost or not data["wire_us"] <= trip["p50_us"] <= trip["p99_us"]:
            failures.append("%s: %s" % (side, data[side]))
    report = subprocess.run([sys.executable, os.path.join(scripts, "bench_report.py"), "--jack",
                             os.path.join(out, "jack-bench.json"), "--artifacts", out],
                            check=True, capture_output=True, text=True).stdout
    if "JACK client" not in report or "as midiclient" not in report:
        failures.append("report:\n" + report)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")
