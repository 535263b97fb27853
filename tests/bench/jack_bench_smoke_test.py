#!/usr/bin/env python3
"""A short run of midi_jack_bench on a real jackd, olmar-sim and midiserver,
and its rows in the report: the notes come back both ways (all but one or
two on a busy machine), the round trips are at least the wire's time, every
note a JACK client wrote reached the wire (unless the JACK server missed
cycles meanwhile), and the full-size run (160 JACK ports each way) is made
and counted.
Usage: jack_bench_smoke_test.py MIDI_JACK_BENCH SCRIPTS_DIR (exit 77: no jackd)"""
import os
import sys
import tempfile

import bench_smoke

bench, scripts = sys.argv[1], sys.argv[2]
bench_smoke.need_jackd()
with tempfile.TemporaryDirectory() as out:
    data = bench_smoke.run(bench, ["--count", "20", "--events", "40", "--seconds", "2"], out, "jack-bench.json")
    failures = []
    for side in ("jack", "socket"):
        # Lost notes are a figure the bench reports, not a fault here: with
        # the test's jackd not real-time, a busy machine (four busy loops on
        # two cores) has been seen to lose one of the 20 through JACK.
        trip = data[side]["round_trip"]
        lost = data[side]["lost"]
        if lost > 2 or trip["count"] != 20 - lost or not data["wire_us"] <= trip["p50_us"] <= trip["p99_us"]:
            failures.append("%s: %s" % (side, data[side]))
    seq = data["from_jack"]
    # A JACK server that missed cycles on a busy machine may have lost notes
    # before midiserver saw them; otherwise every note and every gap is there.
    if seq["gap_error"]["count"] != 39 and not (seq["xruns"] and seq["gap_error"]["count"] > 0):
        failures.append("from JACK: %s" % seq)
    # Whether all of them come back is the benchmark's verdict; here, that
    # the run is made and accounted for.
    full = data["full_size"]
    if not full["notes_sent"] or full["bytes_sent"] != 3 * full["notes_sent"] or not full["sim_bytes_out"] \
            or full["notes_missing"] > full["notes_sent"]:
        failures.append("full size: %s" % full)
    report = bench_smoke.report(scripts, ["--jack", os.path.join(out, "jack-bench.json")], out)
    if "JACK client" not in report or "as midiclient" not in report or "events from JACK" not in report \
            or "JACK at full size" not in report:
        failures.append("report:\n" + report)
    bench_smoke.finish(failures)
