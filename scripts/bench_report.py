#!/usr/bin/env python3
"""Turns one benchmark run into one markdown table and PNG pictures.

    bench_report.py --process DIR/process-bench.json [--micro micro.json]
                    [--jack DIR/jack-bench.json] [--play DIR/play-bench.json]
                    [--floor DIR/floor-bench.json] [--jack-cost DIR/jack-cost.json]
                    --artifacts DIR [--machine TEXT] [--command TEXT] [--run TEXT]

The process benchmark's figures (midi_process_bench) come with the bare
wake-up measured in the same run; the JACK round trip (midi_jack_bench) with
a socket client's round trip through the same midiserver, and beside it the
timing of events from JACK at the wire; midiclient play's gaps at the wire
against the file's (midi_play_bench); the full-size CPU against the floor
of two bare processes carrying the same bytes (midi_floor_bench) and
against JACK's own cost of the same MIDI (midi_jack_cost_bench); the micro
benchmarks (midi_path_bench, Google Benchmark JSON) come in pairs, ours against a peer ("BM_Parse/ours"
and "BM_Parse/alsa"). Every speed figure is shown as a ratio to its baseline
or peer. The table goes to standard output and to ARTIFACTS/bench-table.md;
pictures are drawn with gnuplot when it is installed.
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys

TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def micro_pairs(report):
    """(name, ours, peer name, peer) for every "/ours" entry that has a peer.

    With repetitions the median stands for the benchmark; otherwise the
    single run does."""
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
        else:
            name = b["name"]
            if name in runs:  # repetitions without aggregates: keep the first
                continue
        runs[name] = b
    pairs = []
    for name, ours in sorted(runs.items()):
        parts = name.split("/")
        if "ours" not in parts:
            continue
        i = parts.index("ours")
        for other in sorted(runs):
            o = other.split("/")
            if other != name and len(o) == len(parts) and o[:i] == parts[:i] and o[i + 1:] == parts[i + 1:]:
                pairs.append((name, ours, other, runs[other]))
    return pairs


def nanos(b):
    return b["real_time"] * TIME_UNITS.get(b.get("time_unit", "ns"), 1.0)


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.1f ns" % ns


def fmt_us(us):
    if us < 0:
        return "n/a"
    if us >= 1e6:
        return "≥ 1 s"
    return "%.0f µs" % us if us >= 100 else "%.1f µs" % us


def fmt_ms(us):
    return "n/a" if us < 0 else "%.2f ms" % (us / 1000)


def verdict(ok):
    return "pass" if ok else "**FAIL**"


# Targets of the micro benchmarks, on the ratio of times (ours / peer): the
# parser at least 5 times as fast as alsa-lib's encoder, the input pass at
# least twice, Send at most 1.5 times the bare store loop.
MICRO_TARGETS = {
    "BM_Parse": ("time ≤ 0.2× (5× as fast)", lambda r: r <= 0.2),
    "BM_InputPass": ("time ≤ 0.5× (2× as fast)", lambda r: r <= 0.5),
    "BM_Send": ("≤ 1.5×", lambda r: r <= 1.5),
}


def loss_text(s):
    """Notes lost by sequence number, with duplicates and reordering, as bytes."""
    lost, sent = s["bytes_lost"], s["bytes_sent"]
    share = 100.0 * lost / sent if sent else 0
    text = "%d of %d (%.1f %%)" % (lost, sent, share) if lost else "0 of %d" % sent
    extra = []
    if s.get("notes_duplicated"):
        extra.append("%d notes duplicated" % s["notes_duplicated"])
    if s.get("notes_reordered"):
        extra.append("%d out of order" % s["notes_reordered"])
    if s.get("bytes_malformed"):
        extra.append("%d bytes out of place" % s["bytes_malformed"])
    return text + (" (" + ", ".join(extra) + ")" if extra else ""), \
        lost == 0 and not s.get("notes_duplicated") and not s.get("notes_reordered")


def jack_rows(jack, floor=None):
    """The round trip through the unit's loopback: a socket client's, then a JACK client's beside it."""
    sock, j = jack["socket"]["round_trip"], jack["jack"]["round_trip"]
    cycle_ms = 1000.0 * jack["jack"]["period"] / jack["jack"]["rate"]
    wire = " (%d µs of it on the wire)" % jack["wire_us"]
    rows = [("round trip through the loopback, client on midiserver.sock as midiclient, p50 / p99 (%d notes)%s" %
             (sock["count"], wire), fmt_us(sock["p50_us"]) + " / " + fmt_us(sock["p99_us"]), "—", "1×", "", "")]
    lost = jack["jack"]["lost"] + jack["socket"]["lost"]
    rows.append(("round trip through the loopback, JACK client, p50 / p99 (%s, %d Hz, %d-frame cycles of %.2f ms; "
                 "%d notes%s)" % (jack["jack"]["server"], jack["jack"]["rate"], jack["jack"]["period"], cycle_ms,
                                 j["count"], ", %d lost" % lost if lost else ""),
                 fmt_us(j["p50_us"]) + " / " + fmt_us(j["p99_us"]), "socket client p50 " + fmt_us(sock["p50_us"]),
                 "%.1f×" % (j["p50_us"] / sock["p50_us"]) if sock["p50_us"] > 0 else "", "", ""))
    if "from_jack" in jack:
        rows += from_jack_rows(jack["from_jack"], jack["jack"])
    full = jack.get("full_size")
    if full:
        label = "JACK at full size: %d ports each way at the wire rate, one JACK client each way, %.0f s" % (
            full["ports"], full["seconds"])
        text, ok = loss_text(full)
        where = []
        if full.get("sim_bytes_out") is not None:
            if full["bytes_sent"] != full["sim_bytes_out"]:
                where.append("%d sent, %d on the wire" % (full["bytes_sent"], full["sim_bytes_out"]))
            if full.get("sim_bytes_lost"):
                where.append("%d at full input rings" % full["sim_bytes_lost"])
            received = 3 * (full["notes_sent"] - full["notes_missing"] + full.get("notes_duplicated", 0))
            if full["sim_bytes_in"] != received:
                where.append("%d in the input rings, %d read by the JACK client" % (full["sim_bytes_in"], received))
        # midiserver says the cycles the JACK server missed, whose events
        # JACK may have lost before any port saw them.
        xruns = sum(int(n) for n in re.findall(r"the JACK server missed (\d+) cycles", full.get("server_log", "")))
        if xruns:
            where.append("%d cycle%s missed by the JACK server (xruns)" % (xruns, "" if xruns == 1 else "s"))
        if where:
            text += ": " + ", ".join(where)
        rows.append((label + ": bytes lost (by sequence number)", text, "", "", "0", verdict(ok)))
        rows.append((label + ": CPU of midiserver / olmar-sim (% of one core)",
                     "%.1f %% / %.1f %%" % (full["cpu_server_percent"], full["cpu_sim_percent"]), "", "", "", ""))
        # Beside the floor for comparison: the targets are the process benchmark's.
        rows += floor_rows(label, full, floor_for(floor, DEFAULT_INTERVAL), False)
    return rows


def drift_rows(soak):
    """A long run's memory, open files and threads under its load, after warm-up: first and last sample.

    Samples from after the load stopped (connections closing, the report
    being asked for) do not count."""
    samples = [x for x in soak.get("samples") or [] if x["t"] < soak["seconds"]]
    if len(samples) < 2:
        return []
    warm = min(60.0, soak["seconds"] / 4)
    after = [x for x in samples if x["t"] >= warm] or samples[-1:]
    first, last = after[0], samples[-1]
    rows = []
    for who, name in (("server", "midiserver"), ("sim", "olmar-sim")):
        a, b = first[who], last[who]
        grew = b["rss_kb"] - a["rss_kb"]
        flat = grew <= 1024 and b["files"] == a["files"] and b["threads"] == a["threads"]
        rows.append(("soak: %s from %.0f s to %.0f s: memory, open files, threads" % (name, first["t"], last["t"]),
                     "%d → %d kB (%+d kB), %d → %d files, %d → %d threads" %
                     (a["rss_kb"], b["rss_kb"], grew, a["files"], b["files"], a["threads"], b["threads"]),
                     "at %.0f s (after warm-up)" % first["t"], "", "flat: memory + ≤ 1 MiB, files and threads equal",
                     verdict(flat)))
    return rows


# Events from JACK leave at their frames' times: nearly every gap between two
# at the wire within 0.25 ms of the gap between their frames.
FROM_JACK_SHARE = 0.999


def from_jack_rows(seq, server):
    """Notes written by a JACK client at frames a fixed number apart, against their starts on the wire."""
    error = seq["gap_error"]
    label = "events from JACK to the wire (%d notes %d frames apart; %s, %d Hz, %d-frame cycles%s)" % (
        seq["events"], seq["spacing_frames"], server["server"], server["rate"], server["period"],
        "; %d cycle%s missed by the JACK server" % (seq["xruns"], "" if seq["xruns"] == 1 else "s")
        if seq.get("xruns") else "")
    off = error["count"] - round(seq["within_250us"] * error["count"])
    # Rounded down, so that a share just under the target never reads as on it.
    ours = "%.2f %% (%d of %d off)" % (math.floor(10000 * seq["within_250us"]) / 100, off, error["count"])
    if seq["lost"]:
        ours += "; %d notes lost" % seq["lost"]
    return [(label + ": gaps within 0.25 ms of their frames' gaps", ours, "", "",
             "≥ %.1f %%, none lost" % (100 * FROM_JACK_SHARE),
             verdict(seq["within_250us"] >= FROM_JACK_SHARE and not seq["lost"])),
            ("events from JACK to the wire: error of the gaps, p99 / max", fmt_us(error["p99_us"]) + " / " +
             fmt_us(error["max_us"]), "", "", "", "")]


# The merger's targets: a 24-per-quarter clock at 120 BPM keeps its gaps
# within 2 ms of 20.83 ms at the 99th percentile beside a dump, none missing;
# packets stamped ahead leave within 1 ms of their stamps (an idle machine's
# figure: a busy one makes midiserver's thread late).
CLOCK_P99_US = 2000
AHEAD_SHARE = 0.99


def merge_rows(process):
    """A clock from one connection beside another's dump, and packets stamped ahead, at the wire."""
    rows = []
    clock = process.get("clock_beside_dump")
    if clock:
        missing = clock["clocks_missing"]
        ok = 0 <= clock["p99_us"] <= CLOCK_P99_US and missing == 0 and clock["dump_bytes_seen"] == clock["dump_bytes"]
        rows.append(("clock beside a dump: F8 every 20.83 ms (24 a quarter at 120 BPM) from one connection beside a "
                     "%d-byte sysex from another: |gap − 20.83 ms| p99 / max, clocks missing" % clock["dump_bytes"],
                     "%s / %s, %d of %d missing%s" %
                     (fmt_ms(clock["p99_us"]), fmt_ms(clock["max_us"]), missing, clock["clocks_sent"],
                      "" if clock["dump_bytes_seen"] == clock["dump_bytes"] else
                      "; %d of the dump's bytes came" % clock["dump_bytes_seen"]),
                     "", "", "p99 ≤ 2 ms, none missing", verdict(ok)))
    ahead = process.get("stamped_ahead")
    if ahead:
        count, share = ahead["count"], ahead["within_1ms"]
        off = count - round(share * count)
        ours = "%.1f %% (%d of %d off; early %d, p99 %s; late %d, p99 %s%s)" % (
            math.floor(1000 * share) / 10, off, count, ahead["early"]["count"], fmt_ms(ahead["early"]["p99_us"]),
            ahead["late"]["count"], fmt_ms(ahead["late"]["p99_us"]),
            "; %d missing" % ahead["missing"] if ahead["missing"] else "")
        rows.append(("packets stamped 10–500 ms ahead (%d from one connection, 20 ms of stamps apart): share "
                     "leaving within 1 ms of their stamp, at olmar-sim's wire start" % count, ours, "", "",
                     "≥ %.0f %% (idle machine)" % (100 * AHEAD_SHARE),
                     verdict(share >= AHEAD_SHARE and not ahead["missing"])))
    return rows


# The cost targets under the full 160-port load at the default completion
# interval: input latency, each process's CPU against its floor's side, and
# the two together against JACK's own cost at the same p99.
FULL_P50_US = 500
FULL_P99_US = 1000
DEFAULT_INTERVAL = 6
SIM_FLOOR_RATIO = 1.3
SERVER_FLOOR_RATIO = 1.5
STACK_JACK_RATIO = 1.0


def floor_for(floor, interval):
    """The floor run at this interval woken as olmar-sim wakes midiserver (a socket), else any at it."""
    runs = [r for r in (floor or {}).get("runs", []) if r["interval_cycles"] == interval]
    return next((r for r in runs if r["primitive"] == "socket"), runs[0] if runs else None)


def jack_at(jack_cost, p99):
    """JACK's run at the same p99: a message waits up to one cycle, so the
    longest cycle within our p99, or the shortest cycle when none is."""
    runs = sorted((jack_cost or {}).get("runs", []), key=lambda r: r["cycle_us"])
    within = [r for r in runs if r["cycle_us"] <= p99]
    return within[-1] if within else (runs[0] if runs else None)


def ratio_row(label, ours, base, base_text, limit, judged):
    """ours / base, judged against limit; no verdict when base is under the clock's tick."""
    if base <= 0:
        return (label, "%.1f %%" % ours, base_text, "n/a", "≤ %.1f×" % limit, "")
    r = ours / base
    return (label, "%.1f %%" % ours, base_text, "%.2f×" % r, "≤ %.1f×" % limit if judged else "",
            verdict(r <= limit) if judged else "")


def floor_rows(label, run, f, judged):
    """olmar-sim against the floor's timed process, midiserver against its woken one."""
    if not f:
        return []
    how = "floor at %d cycles (%s), " % (f["interval_cycles"], f["primitive"])
    return [ratio_row(label + ": CPU of olmar-sim against the floor's timed process", run["cpu_sim_percent"],
                      f["cpu_timed_percent"], how + "timed %.1f %%" % f["cpu_timed_percent"], SIM_FLOOR_RATIO,
                      judged),
            ratio_row(label + ": CPU of midiserver against the floor's woken process", run["cpu_server_percent"],
                      f["cpu_woken_percent"], how + "woken %.1f %%" % f["cpu_woken_percent"], SERVER_FLOOR_RATIO,
                      judged)]


def cost_rows(label, s, process, floor, jack_cost):
    """A full-size run's CPU against the floor at its interval and against JACK's own cost."""
    interval = process.get("completion_interval_max") or DEFAULT_INTERVAL
    judged = interval == DEFAULT_INTERVAL
    rows = floor_rows(label, s, floor_for(floor, interval), judged)
    j = jack_at(jack_cost, s["input_p99_us"])
    if j and s["input_p99_us"] >= 0:
        rows.append(ratio_row(label + ": CPU of the stack (midiserver + olmar-sim) against JACK's own cost at the "
                              "same p99 (input p99 %s)" % fmt_us(s["input_p99_us"]),
                              s["cpu_server_percent"] + s["cpu_sim_percent"], j["cpu_percent"],
                              "JACK, %d frames (cycle %s): %.1f %%" % (j["period"], fmt_us(j["cycle_us"]),
                                                                       j["cpu_percent"]), STACK_JACK_RATIO, judged))
    return rows


def baseline_rows(floor, jack_cost):
    """The baselines themselves: the floor at each interval and primitive, JACK at each period."""
    rows = []
    for f in (floor or {}).get("runs", []):
        rows.append(("floor: a process woken every %d cycles (%.0f µs) by a timer wakes another by %s, %d ports each "
                     "way at 3125 bytes a second (%.0f and %.0f bytes a second moved), %.0f s: CPU of the timed / "
                     "woken process, together (%% of one core)" %
                     (f["interval_cycles"], f["interval_cycles"] * 125, "a socket message" if f["primitive"] ==
                      "socket" else "a futex in shared memory", f["ports"], f["bytes_in_per_second"],
                      f["bytes_out_per_second"], f["seconds"]),
                     "%.1f %% / %.1f %%, %.1f %%" % (f["cpu_timed_percent"], f["cpu_woken_percent"], f["cpu_percent"]),
                     "—", "1×", "", ""))
    for j in (jack_cost or {}).get("runs", []):
        rows.append(("JACK's own cost: %s, %d Hz, %d frames (cycle %s), one client writing %d ports at the wire "
                     "rate, one reading them (%d events written, %d read), %.0f s: CPU of jackd + writer + reader "
                     "(%% of one core)" % (jack_cost.get("server", "jackd2"), j["rate"], j["period"],
                                           fmt_us(j["cycle_us"]), j["ports"], j["events_written"], j["events_read"],
                                           j["seconds"]),
                     "%.1f %% (%.1f + %.1f + %.1f)" % (j["cpu_percent"], j["cpu_jackd_percent"],
                                                        j["cpu_writer_percent"], j["cpu_reader_percent"]),
                     "—", "1×", "", ""))
    return rows


def build_rows(process, micro, floor=None, jack_cost=None):
    rows = []  # measurement, ours, baseline, ratio, target, result

    for name, ours, peer_name, peer in micro_pairs(micro) if micro else []:
        t_ours, t_peer = nanos(ours), nanos(peer)
        ratio = t_ours / t_peer if t_peer else float("nan")
        extra = ""
        if ours.get("bytes_per_second") and peer.get("bytes_per_second"):
            extra = " (%.0f / %.0f MB/s)" % (ours["bytes_per_second"] / 1e6, peer["bytes_per_second"] / 1e6)
        target, ok = MICRO_TARGETS.get(name.split("/")[0], ("", None))
        rows.append((name + extra, fmt_time(t_ours), fmt_time(t_peer) + " (" + peer_name + ")",
                     "%.2f×" % ratio, target, verdict(ok(ratio)) if ok else ""))

    if not process:
        return rows
    wake, inp, out = process["wakeup"], process["input"], process["output"]
    w50, w99 = wake["p50_us"], wake["p99_us"]
    base50 = "wake-up p50 " + fmt_us(w50)
    base99 = "wake-up p99 " + fmt_us(w99)
    rows.append(("bare wake-up, process to process over a Unix socket (p50 / p99)",
                 fmt_us(w50) + " / " + fmt_us(w99), "—", "1×", "", ""))
    limit50 = 125 + 2 * w50
    rows.append(("input latency p50 (%d notes, %s)" % (inp["count"], process.get("input_receive_mode", "")),
                 fmt_us(inp["p50_us"]), base50, "%.1f×" % (inp["p50_us"] / w50),
                 "≤ 125 µs + 2 × wake-up p50 = %s" % fmt_us(limit50), verdict(inp["p50_us"] <= limit50)))
    rows.append(("input latency p99", fmt_us(inp["p99_us"]), base99, "%.1f×" % (inp["p99_us"] / w99), "≤ 1 ms",
                 verdict(inp["p99_us"] <= 1000)))
    states = process.get("output_engine_states") or {}
    how = ", olmar-sim " + " / ".join("%s %d" % kv for kv in sorted(states.items())) + " of those probed" \
        if states else ""
    # From idle every process on the way wakes after a quiet spell, which
    # costs more than a wake-up that follows another soon: its baseline is
    # the same wake-up after the same spell, where the run measured one.
    quiet = process.get("wakeup_quiet")
    q50, q99 = (quiet["p50_us"], quiet["p99_us"]) if quiet else (w50, w99)
    if quiet:
        rows.append(("bare wake-up after %.0f ms of quiet, as from idle (p50 / p99)" % quiet.get("quiet_ms", 13),
                     fmt_us(q50) + " / " + fmt_us(q99), "wake-up p50 " + fmt_us(w50), "%.1f×" % (q50 / w50), "",
                     ""))
    quiet50 = 125 + 2 * q50
    qbase50 = ("quiet wake-up p50 " if quiet else "wake-up p50 ") + fmt_us(q50)
    qbase99 = ("quiet wake-up p99 " if quiet else "wake-up p99 ") + fmt_us(q99)
    rows.append(("output latency p50 from idle (send of a lone F8 to its start on the wire; %d sends%s)" %
                 (out["count"], how), fmt_us(out["p50_us"]), qbase50, "%.1f×" % (out["p50_us"] / q50),
                 "≤ 125 µs + 2 × %s = %s" % (qbase50.rsplit(" ", 2)[0], fmt_us(quiet50)),
                 verdict(out["p50_us"] <= quiet50)))
    rows.append(("output latency p99", fmt_us(out["p99_us"]), qbase99, "%.1f×" % (out["p99_us"] / q99), "", ""))
    rows += merge_rows(process)
    idle = process.get("idle")
    if idle:
        rows.append(("idle, five units attached, nothing moving, %.0f s: CPU of midiserver / olmar-sim (%% of one "
                     "core; olmar-sim %s, waking by %s; wake-ups a second %.0f / %.0f)" %
                     (idle["seconds"], idle["sim_engine_state"], idle["sim_idle_wake"],
                      idle["server_wakeups_per_second"], idle["sim_wakeups_per_second"]),
                     "%.2f %% / %.2f %%" % (idle["cpu_server_percent"], idle["cpu_sim_percent"]), "", "",
                     "≤ 0.5 % / ≤ 1 %",
                     verdict(idle["cpu_server_percent"] <= 0.5 and idle["cpu_sim_percent"] <= 1)))

    for s in process["scale"]:
        n = s["ports"]
        how = s["receiving"]
        if s.get("transport"):
            how += " (" + s["transport"] + ")"
        if s.get("fell_back"):
            how += " (refused: fell back to " + s["receive_mode"] + ")"
        label = "%d port%s, %s, %.0f s" % (n, "" if n == 1 else "s", how, s["seconds"])
        where = []
        if s["bytes_sent"] > s["sim_bytes_out"]:
            where.append("%d before the wire" % (s["bytes_sent"] - s["sim_bytes_out"]))
        if s["sim_bytes_lost"]:
            where.append("%d at full input rings" % s["sim_bytes_lost"])
        if s["server_dropped_packets"]:
            where.append("%d packets dropped by midiserver (%d \"fell behind\" lines)" %
                         (s["server_dropped_packets"], s["server_fell_behind_lines"]))
        if s.get("stray_bytes"):
            where.append("%d stray real-time bytes not counted" % s["stray_bytes"])
        ours, ok = loss_text(s)
        if where:
            ours += ": " + ", ".join(where)
        # The targets are judged on the transport midiclient uses; the
        # socket's rows stand beside them for comparison.
        full = n == 160 and s.get("transport") != "socket"
        rows.append((label + ": bytes lost (by sequence number)", ours, "", "", "0" if full else "",
                     verdict(ok) if full else ""))
        server_limit = 10 if s["receiving"] == "one connection" else 25
        rows.append((label + ": CPU of midiserver / olmar-sim (% of one core)",
                     "%.1f %% / %.1f %%" % (s["cpu_server_percent"], s["cpu_sim_percent"]), "", "",
                     "≤ %d %% / ≤ 10 %%" % server_limit if full else "",
                     verdict(s["cpu_server_percent"] <= server_limit and s["cpu_sim_percent"] <= 10) if full else ""))
        p50, p99 = s["input_p50_us"], s["input_p99_us"]
        under = "under load"
        if process.get("completion_interval_max"):
            under += " (completions at most every %d cycles)" % process["completion_interval_max"]
        rows.append((label + ": input latency p50 / p99 " + under, fmt_us(p50) + " / " + fmt_us(p99), base50,
                     "%.1f×" % (p50 / w50) if p50 >= 0 else "",
                     "p50 ≤ 0.5 ms, p99 ≤ 1 ms" if full else "",
                     verdict(0 <= p50 <= FULL_P50_US and 0 <= p99 <= FULL_P99_US) if full else ""))
        if full:
            rows += cost_rows(label, s, process, floor, jack_cost)

    soak = process.get("soak")
    if soak:
        label = "soak: %d ports, %s, %.0f s" % (soak["ports"], soak["receiving"], soak["seconds"])
        text, ok = loss_text(soak)
        rows.append((label + ": bytes lost (by sequence number)", text, "", "", "0", verdict(ok)))
        rows.append((label + ": CPU of midiserver / olmar-sim (% of one core)",
                     "%.1f %% / %.1f %%" % (soak["cpu_server_percent"], soak["cpu_sim_percent"]), "", "", "", ""))
        rows += drift_rows(soak)
    return rows


def play_rows(play):
    """midiclient play: each gap between notes at the wire against the file's."""
    return [("midiclient play: gap at the MIDI out minus the file's, p50 / p99 / max (%d notes, gaps of 2 to 250 ms, "
             "a tempo change halfway, pauses of 1.5 s and 0.7 s; drift over the %.1f s: %+.1f ms)" % (play["notes"], play["length_s"],
                                                                           play["drift_us"] / 1000.0),
             "%s / %s / %s" % (fmt_us(play["p50_us"]), fmt_us(play["p99_us"]), fmt_us(play["max_us"])),
             "", "", "", "")]


def table(rows):
    lines = ["| measurement | ours | baseline or peer (same run) | ratio | target | result |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    return "\n".join(lines)


def draw(raw, artifacts, process):
    """The input-latency distribution against the bare wake-up, as CDFs."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot or not process:
        return []
    curves = []
    for file, title in (("wakeup-us.txt", "bare wake-up (Unix socket)"),
                        ("input-latency-us.txt", "input latency (olmar-sim to client)"),
                        ("output-latency-us.txt", "output latency (send to wire)"),
                        ("socket-round-trip-us.txt", "round trip, socket client"),
                        ("jack-round-trip-us.txt", "round trip, JACK client")):
        path = os.path.join(raw, file)
        if os.path.exists(path):
            with open(path) as f:
                count = sum(1 for _ in f)
            if count:
                curves.append("'%s' using 1:(($0+1)/%d) with lines lw 2 title '%s'" % (path, count, title))
    if not curves:
        return []
    picture = os.path.join(artifacts, "bench-latency-cdf.png")
    script = "\n".join([
        "set terminal pngcairo size 900,540 noenhanced" if has_cairo(gnuplot) else "set terminal png size 900,540",
        "set output '%s'" % picture,
        "set title 'MIDI path latency, cumulative distribution'",
        "set xlabel 'microseconds (log scale)'",
        "set ylabel 'fraction of messages'",
        "set logscale x",
        "set grid",
        "set key top left",
        "set yrange [0:1]",
        "plot " + ", ".join(curves),
    ])
    subprocess.run([gnuplot], input=script, text=True, check=True)
    return [picture]


def has_cairo(gnuplot):
    out = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True, text=True)
    return "pngcairo" in out.stdout + out.stderr


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--process")
    p.add_argument("--micro")
    p.add_argument("--jack")
    p.add_argument("--play")
    p.add_argument("--floor")
    p.add_argument("--jack-cost")
    p.add_argument("--artifacts", required=True)
    p.add_argument("--machine", default="")
    p.add_argument("--command", default="")
    p.add_argument("--run", default="", help="when and on what tree it ran: the table's date")
    a = p.parse_args()
    process = json.load(open(a.process)) if a.process and os.path.exists(a.process) else None
    micro = json.load(open(a.micro)) if a.micro and os.path.exists(a.micro) else None
    jack = json.load(open(a.jack)) if a.jack and os.path.exists(a.jack) else None
    play = json.load(open(a.play)) if a.play and os.path.exists(a.play) else None
    floor = json.load(open(a.floor)) if a.floor and os.path.exists(a.floor) else None
    jack_cost = json.load(open(a.jack_cost)) if a.jack_cost and os.path.exists(a.jack_cost) else None
    rows = baseline_rows(floor, jack_cost) + build_rows(process, micro, floor, jack_cost) + \
        (jack_rows(jack, floor) if jack else []) + (play_rows(play) if play else [])
    if not rows:
        print("bench: no figures came out", file=sys.stderr)
        return 1
    text = ""
    if a.command:
        text += "Command: `%s`\n\n" % a.command
    if a.run:
        text += "Run: %s\n\n" % a.run
    if a.machine:
        text += "Machine: %s\n\n" % a.machine
    if micro is None:
        text += "(no build/bin/midi_path_bench: micro benchmarks not run)\n\n"
    text += table(rows) + "\n"
    pictures = draw(os.path.dirname(os.path.abspath(a.process)), a.artifacts, process) if process else []
    if pictures:
        text += "\nPictures: " + ", ".join(os.path.relpath(pic) for pic in pictures) + "\n"
    with open(os.path.join(a.artifacts, "bench-table.md"), "w") as f:
        f.write(text)
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
