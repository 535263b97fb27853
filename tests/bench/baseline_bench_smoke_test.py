#!/usr/bin/env python3
"""Short runs of the baselines the full-size CPU is divided by, and their rows
in the report: the floor's timed process passes once per interval and moves
the full-size bytes both ways, woken by each primitive; JACK's writer and
reader carry the notes through a real jackd at each period.
Usage: baseline_bench_smoke_test.py floor|jack BENCH SCRIPTS_DIR (exit 77: no jackd)"""
import os
import sys
import tempfile

import bench_smoke

which, bench, scripts = sys.argv[1], sys.argv[2], sys.argv[3]
if which == "jack":
    bench_smoke.need_jackd()
with tempfile.TemporaryDirectory() as out:
    failures = []
    if which == "floor":
        data = bench_smoke.run(bench, ["--seconds", "1", "--intervals", "6,2"], out, "floor-bench.json", timeout=60)
        runs = [(r["interval_cycles"], r["primitive"]) for r in data["runs"]]
        if runs != [(6, "socket"), (6, "futex"), (2, "socket"), (2, "futex")]:
            failures.append("runs: %s" % runs)
        for r in data["runs"]:
            # A busy machine wakes late and passes less often, never more;
            # the bytes due are counted by the clock, so they stay near the
            # rate (a pass held up at the window's edge moves its share).
            passes = 8000.0 / r["interval_cycles"]
            if not 0.1 * passes <= r["passes_per_second"] <= 1.05 * passes or r["wakes_per_second"] <= 0 \
                    or not all(250000 <= r[k] <= 750000 for k in ("bytes_in_per_second", "bytes_out_per_second")):
                failures.append("run: %s" % r)
        args = ["--floor", os.path.join(out, "floor-bench.json")]
        expected = ["floor: a process woken every 6 cycles", "by a futex in shared memory"]
    else:
        data = bench_smoke.run(bench, ["--seconds", "1", "--periods", "32,64"], out, "jack-cost.json")
        if [r["period"] for r in data["runs"]] != [32, 64]:
            failures.append("runs: %s" % data["runs"])
        for r in data["runs"]:
            # 160 ports of 1041.7 notes a second for at least the run's second.
            if r["events_written"] < 160000 or r["events_read"] < 0.5 * r["events_written"] or r["cpu_percent"] <= 0:
                failures.append("run: %s" % r)
        args = ["--jack-cost", os.path.join(out, "jack-cost.json")]
        expected = ["JACK's own cost", "32 frames", "64 frames"]
    report = bench_smoke.report(scripts, args, out)
    if not all(e in report for e in expected):
        failures.append("report:\n" + report)
    bench_smoke.finish(failures)
