#!/usr/bin/env python3
"""bench_report.py: which micro benchmarks pair up, and the verdicts against
the targets. Usage: bench_report_test.py SCRIPTS_DIR"""
import os
import sys
import unittest

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts"))
import bench_report  # noqa: E402


def aggregate(name, kind, real_time, unit="ns"):
    return {"name": name + "_" + kind, "run_name": name, "run_type": "aggregate", "aggregate_name": kind,
            "real_time": real_time, "time_unit": unit}


def scale_run(ports, receiving, lost=0, server_cpu=5.0, sim_cpu=3.0, fell_back=False, duplicated=0, p99=400.0):
    return {"ports": ports, "receiving": receiving, "receive_mode": "%d connections ('R')" % ports,
            "fell_back": fell_back, "seconds": 60.0, "bytes_sent": 1000, "bytes_received": 1000 - lost,
            "bytes_lost": lost, "notes_duplicated": duplicated, "notes_reordered": 0, "sim_bytes_out": 1000,
            "sim_bytes_in": 1000 - lost, "sim_bytes_lost": lost, "server_fell_behind_lines": 0,
            "server_dropped_packets": 0, "cpu_sim_percent": sim_cpu, "cpu_server_percent": server_cpu,
            "input_p50_us": 150.0, "input_p99_us": p99}


def process(input_p50, input_p99, scale, output_p50=165.0, idle=(0.5, 1.0), soak=None):
    return {"wakeup": {"count": 100, "p50_us": 20.0, "p99_us": 40.0},
            "input": {"count": 100, "p50_us": input_p50, "p99_us": input_p99},
            "output": {"count": 100, "p50_us": output_p50, "p99_us": 600.0}, "scale": scale,
            "idle": {"seconds": 10.0, "cpu_server_percent": idle[0], "cpu_sim_percent": idle[1],
                     "server_wakeups_per_second": 4.0, "sim_wakeups_per_second": 0.0,
                     "sim_engine_state": "sleeping", "sim_idle_wake": "userfaultfd"},
            "soak": soak}


def soak_run(rss, files=18, lost=0):
    run = scale_run(160, "one connection", lost=lost)
    run["samples"] = [{"t": t, "server": {"rss_kb": kb, "files": files if t == 40 else 18, "threads": 4},
                       "sim": {"rss_kb": 1000, "files": 13, "threads": 1}} for t, kb in ((0, 100), (20, rss[0]),
                                                                                           (40, rss[1]))]
    return run


class MicroPairs(unittest.TestCase):
    def test_medians_pair_with_the_peer_of_the_same_shape(self):
        report = {"benchmarks": [
            aggregate("BM_Parse/ours", "mean", 999), aggregate("BM_Parse/ours", "median", 120),
            aggregate("BM_Parse/alsa", "median", 100),
            aggregate("BM_Send/ours/1x3", "median", 2, "us"), aggregate("BM_Send/bare/1x3", "median", 1000),
            aggregate("BM_Send/bare/4x3", "median", 5000),  # another shape: no peer of 1x3
            {"name": "BM_InputPass/ours", "run_type": "iteration", "real_time": 50, "time_unit": "ns"},
            {"name": "BM_InputPass/alsa", "run_type": "iteration", "real_time": 100, "time_unit": "ns"},
            {"name": "BM_Lonely/ours", "run_type": "iteration", "real_time": 1, "time_unit": "ns"},
        ]}
        pairs = {(ours, peer): bench_report.nanos(a) / bench_report.nanos(b)
                 for ours, a, peer, b in bench_report.micro_pairs(report)}
        self.assertEqual(pairs, {("BM_InputPass/ours", "BM_InputPass/alsa"): 0.5,
                                 ("BM_Parse/ours", "BM_Parse/alsa"): 1.2,
                                 ("BM_Send/ours/1x3", "BM_Send/bare/1x3"): 2.0})


class MicroTargets(unittest.TestCase):
    def test_each_pair_is_judged_on_its_own_bound(self):
        report = {"benchmarks": [
            {"name": n, "run_type": "iteration", "real_time": t, "time_unit": "ns"} for n, t in [
                ("BM_Parse/ours", 20), ("BM_Parse/alsa", 100),          # 0.2: at the limit
                ("BM_InputPass/ours", 51), ("BM_InputPass/alsa", 100),  # 0.51: just over
                ("BM_Send/ours/1x3", 15), ("BM_Send/bare/1x3", 10),     # 1.5: at the limit
            ]]}
        v = {row[0]: row[5] for row in bench_report.build_rows(None, report)}
        self.assertEqual(v, {"BM_InputPass/ours": "**FAIL**", "BM_Parse/ours": "pass", "BM_Send/ours/1x3": "pass"})


class Verdicts(unittest.TestCase):
    def verdicts(self, data):
        return {row[0]: row[5] for row in bench_report.build_rows(data, None) if row[5]}

    def test_targets_pass_at_their_limits(self):
        # p50 limit: 125 µs + 2 x the 20 µs wake-up = 165 µs.
        v = self.verdicts(process(165.0, 1000.0, [scale_run(160, "one connection", server_cpu=10.0, sim_cpu=10.0),
                                                  scale_run(160, "one per source", server_cpu=25.0, p99=1000.0)],
                                  soak=soak_run((5000, 6024))))
        # input p50 and p99, output p50, idle; per 160-port run loss, CPU and
        # latency; the soak's loss and each process's drift.
        self.assertEqual(len(v), 4 + 2 * 3 + 3)
        self.assertTrue(all(result == "pass" for result in v.values()), v)

    def test_each_target_fails_on_its_own(self):
        v = self.verdicts(process(166.0, 1001.0, [scale_run(160, "one connection", lost=1, server_cpu=10.5, p99=1001.0),
                                                  scale_run(160, "one per source", duplicated=1, sim_cpu=10.5,
                                                            p99=1001.0),
                                                  scale_run(32, "one connection", lost=7)],
                                  output_p50=166.0, idle=(0.6, 1.0), soak=soak_run((5000, 6025), lost=3)))
        v.pop("soak: olmar-sim from 20 s to 40 s: memory, open files, threads")  # flat here
        self.assertEqual(len(v), 4 + 2 * 3 + 2)  # 32 ports carry no target
        self.assertTrue(all(result == "**FAIL**" for result in v.values()), v)

    def test_output_from_idle_is_judged_on_the_quiet_wake_up_where_measured(self):
        # 125 µs + 2 x 50 µs = 225 µs; the input p50 stays on the 20 µs one (165 µs).
        data = process(165.0, 200.0, [], output_p50=225.0)
        data["wakeup_quiet"] = {"count": 100, "p50_us": 50.0, "p99_us": 90.0, "quiet_ms": 13.0}
        v = self.verdicts(data)
        output = next(name for name in v if name.startswith("output latency p50 from idle"))
        self.assertEqual((v[output], v["input latency p50 (100 notes, )"]), ("pass", "pass"))
        data["output"]["p50_us"] = 226.0
        data["input"]["p50_us"] = 166.0
        v = self.verdicts(data)
        self.assertEqual((v[output], v["input latency p50 (100 notes, )"]), ("**FAIL**", "**FAIL**"))

    def test_open_files_that_grow_are_not_flat(self):
        v = self.verdicts(process(100, 200, [], soak=soak_run((5000, 5000), files=19)))
        self.assertEqual(v["soak: midiserver from 20 s to 40 s: memory, open files, threads"], "**FAIL**")

    def test_the_sockets_runs_stand_beside_without_a_verdict(self):
        shared = scale_run(160, "one per source", server_cpu=20.0)
        shared["transport"] = "shared memory"
        socket = scale_run(160, "one per source", server_cpu=50.0, lost=3)
        socket["transport"] = "socket"
        rows = bench_report.build_rows(process(100, 200, [shared, socket]), None)
        by_transport = {t: [row[5] for row in rows if "(%s)" % t in row[0]] for t in ("shared memory", "socket")}
        self.assertEqual(by_transport, {"shared memory": ["pass", "pass", "pass"], "socket": ["", "", ""]})

    def test_a_refused_single_connection_is_named(self):
        rows = bench_report.build_rows(process(100, 200, [scale_run(32, "one connection", fell_back=True)]), None)
        self.assertTrue(any("refused: fell back to 32 connections ('R')" in row[0] for row in rows))


class Merger(unittest.TestCase):
    def verdicts(self, p99=2000.0, missing=0, seen=40000, share=0.99, ahead_missing=0):
        data = process(100, 200, [])
        data["clock_beside_dump"] = {"count": 600, "p50_us": 300.0, "p99_us": p99, "max_us": 2500.0,
                                     "clocks_sent": 601, "clocks_missing": missing, "dump_bytes": 40000,
                                     "dump_bytes_seen": seen}
        summary = {"count": 250, "p50_us": 100.0, "p99_us": 900.0, "max_us": 1500.0}
        data["stamped_ahead"] = {"count": 500, "missing": ahead_missing, "within_1ms": share, "early": summary,
                                 "late": summary}
        rows = bench_report.merge_rows(data)
        return [row[5] for row in rows]

    def test_the_clock_and_the_stamps_pass_at_their_limits(self):
        self.assertEqual(self.verdicts(), ["pass", "pass"])

    def test_each_fails_on_its_own(self):
        for name, args, verdicts in (("a late clock", {"p99": 2001.0}, ["**FAIL**", "pass"]),
                                     ("a clock missing", {"missing": 1}, ["**FAIL**", "pass"]),
                                     ("the dump not all there", {"seen": 39999}, ["**FAIL**", "pass"]),
                                     ("a share under 99 %", {"share": 0.9899}, ["pass", "**FAIL**"]),
                                     ("a packet missing", {"ahead_missing": 1}, ["pass", "**FAIL**"])):
            self.assertEqual(self.verdicts(**args), verdicts, name)


class FromJack(unittest.TestCase):
    def rows(self, within, lost=0):
        jack = {"socket": {"round_trip": {"count": 10, "p50_us": 1000.0, "p99_us": 1200.0}, "lost": 0},
                "jack": {"round_trip": {"count": 10, "p50_us": 7000.0, "p99_us": 7100.0}, "lost": 0,
                         "server": "jackd2", "rate": 48000, "period": 256},
                "wire_us": 960,
                "from_jack": {"events": 2001, "spacing_frames": 700, "within_250us": within, "lost": lost,
                              "gap_error": {"count": 2000, "p50_us": 41.7, "p99_us": 83.3, "max_us": 900.0}}}
        return [row for row in bench_report.jack_rows(jack) if row[0].startswith("events from JACK")]

    def test_the_share_is_judged_against_99_9_percent(self):
        for within, shown, result in ((0.999, "99.90 % (2 of 2000 off)", "pass"),
                                      (0.9985, "99.85 % (3 of 2000 off)", "**FAIL**"),
                                      (0.99895, "99.89 % (2 of 2000 off)", "**FAIL**")):  # not shown as 99.90
            share = self.rows(within)[0]
            self.assertEqual((share[1], share[5]), (shown, result), share)

    def test_lost_notes_fail_it(self):
        share = self.rows(1.0, lost=2)[0]
        self.assertEqual((share[1], share[5]), ("100.00 % (0 of 2000 off); 2 notes lost", "**FAIL**"))


class FullSizeJack(unittest.TestCase):
    def test_a_loss_names_where_and_the_cycles_jack_missed(self):
        full = scale_run(160, "one connection", lost=6)
        full.update({"seconds": 20.0, "notes_sent": 1000, "notes_missing": 2, "sim_bytes_in": 3000,
                     "sim_bytes_out": 3000, "sim_bytes_lost": 0, "bytes_sent": 3000,
                     "server_log": "midiserver: the JACK server missed 1 cycles (xruns); events JACK ports carried "
                                   "in them may be lost\nmidiserver: the JACK server missed 2 cycles (xruns); ...\n"})
        jack = {"socket": {"round_trip": {"count": 10, "p50_us": 1000.0, "p99_us": 1200.0}, "lost": 0},
                "jack": {"round_trip": {"count": 10, "p50_us": 7000.0, "p99_us": 7100.0}, "lost": 0,
                         "server": "jackd2", "rate": 48000, "period": 256},
                "wire_us": 960, "full_size": full}
        lost = [row for row in bench_report.jack_rows(jack) if row[0].endswith("(by sequence number)")]
        self.assertEqual(lost[0][5], "**FAIL**")
        self.assertIn("3000 in the input rings, 2994 read by the JACK client, 3 cycles missed by the JACK server",
                      lost[0][1])


def floor_run(interval, primitive, timed, woken):
    return {"interval_cycles": interval, "primitive": primitive, "ports": 160, "seconds": 10.0,
            "passes_per_second": 8000.0 / interval, "wakes_per_second": 8000.0 / interval,
            "bytes_in_per_second": 5e5, "bytes_out_per_second": 5e5, "cpu_timed_percent": timed,
            "cpu_woken_percent": woken, "cpu_percent": timed + woken}


def jack_run(period, cpu):
    return {"period": period, "rate": 48000, "cycle_us": 1e6 * period / 48000, "ports": 160, "seconds": 10.0,
            "events_written": 1, "events_read": 1, "cpu_jackd_percent": cpu, "cpu_writer_percent": 0.0,
            "cpu_reader_percent": 0.0, "cpu_percent": cpu}


class CostTargets(unittest.TestCase):
    # The floor at 6 cycles woken by a socket: 2 % timed, 4 % woken; the futex
    # run and the other interval stand beside it and must not be taken.
    FLOOR = {"runs": [floor_run(6, "futex", 1.0, 1.0), floor_run(6, "socket", 2.0, 4.0),
                      floor_run(12, "socket", 1.0, 2.0)]}
    JACK = {"runs": [jack_run(64, 5.0), jack_run(32, 8.0)]}

    def cost(self, sim, server, p99, interval=None, floor=FLOOR):
        data = process(100, 200, [scale_run(160, "one connection", server_cpu=server, sim_cpu=sim, p99=p99)])
        data["completion_interval_max"] = interval
        rows = bench_report.build_rows(data, None, floor, self.JACK)
        return [(row[2], row[3], row[5]) for row in rows if "against" in row[0]]

    def test_each_process_against_its_side_of_the_floor_and_both_against_jack_at_the_same_p99(self):
        cases = [
            # sim, server, p99: olmar-sim / 2 %, midiserver / 4 %, both / JACK (32 frames within 0.9 ms)
            (2.6, 5.4, 900.0, ["pass", "pass", "pass"], "JACK, 32 frames"),
            (2.7, 6.1, 900.0, ["**FAIL**", "**FAIL**", "**FAIL**"], "JACK, 32 frames"),
            # p99 past 64 frames' cycle: JACK's cheaper run is the one to beat
            (1.0, 4.0, 1400.0, ["pass", "pass", "pass"], "JACK, 64 frames"),
            (1.0, 4.1, 1400.0, ["pass", "pass", "**FAIL**"], "JACK, 64 frames"),
            # under one JACK cycle of 32 frames: the shortest cycle still
            (1.0, 4.0, 500.0, ["pass", "pass", "pass"], "JACK, 32 frames"),
        ]
        for sim, server, p99, verdicts, jack in cases:
            rows = self.cost(sim, server, p99)
            self.assertEqual([r[2] for r in rows], verdicts, (sim, server, p99, rows))
            self.assertTrue(rows[0][0].startswith("floor at 6 cycles (socket)") and rows[2][0].startswith(jack), rows)

    def test_another_interval_is_divided_by_its_own_floor_without_a_verdict(self):
        rows = self.cost(4.0, 4.0, 900.0, interval=12)
        self.assertEqual([(r[1], r[2]) for r in rows], [("4.00×", ""), ("2.00×", ""), ("1.00×", "")])

    def test_a_floor_under_the_clocks_tick_is_not_judged(self):
        rows = self.cost(1.0, 1.0, 900.0, floor={"runs": [floor_run(6, "socket", 1.0, 0.0)]})
        self.assertEqual([(r[1], r[2]) for r in rows], [("1.00×", "pass"), ("n/a", ""), ("0.25×", "pass")])

    def test_the_full_load_input_latency_is_judged_on_half_a_millisecond(self):
        for p50, result in ((500.0, "pass"), (501.0, "**FAIL**")):
            run = scale_run(160, "one connection")
            run["input_p50_us"] = p50
            rows = bench_report.build_rows(process(100, 200, [run]), None)
            self.assertEqual([r[5] for r in rows if "input latency p50 / p99 under load" in r[0]], [result])


if __name__ == "__main__":
    unittest.main()
