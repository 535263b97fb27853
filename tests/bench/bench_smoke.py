"""What the benchmarks' smoke tests share: a short run of a benchmark into a
folder of its own, the JSON it wrote there, its rows in the report, and the
verdict."""
import json
import os
import subprocess
import sys


def need_jackd():
    """Skips (exit 77) where there is no jackd to run."""
    if not os.access("/usr/bin/jackd", os.X_OK):
        print("jackd (package jackd2) is not installed")
        sys.exit(77)


def run(bench, args, out, result, timeout=100):
    """Runs BENCH ARGS --out OUT and returns the JSON of OUT/RESULT."""
    subprocess.run([bench, *args, "--out", out], check=True, stdout=subprocess.DEVNULL, timeout=timeout)
    with open(os.path.join(out, result)) as f:
        return json.load(f)


def report(scripts, args, out):
    """What bench_report.py writes of ARGS, with OUT's artifacts beside them."""
    return subprocess.run([sys.executable, os.path.join(scripts, "bench_report.py"), *args, "--artifacts", out],
                          check=True, capture_output=True, text=True).stdout


def finish(failures):
    """Prints the failures and fails, or says ok."""
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")
