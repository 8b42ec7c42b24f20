#!/usr/bin/env python3
"""Measures every figure of bench/budgets.tsv on a Release build and compares
it with its budget; exits 1 naming every figure over budget or not measured.

    check_budgets.py --build BUILD_DIR

The figures are instruction counts (callgrind), which repeat to the
instruction for the same binary and input whatever else the machine does, so
they can fail a build where times could not.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import run_bench  # beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
# Transactions per counted run: enough that one-time costs (the first
# allocation of a buffer) vanish in the mean.
N = 5000


def load_budgets(path=os.path.join(HERE, "budgets.tsv")):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            figure, budget, ceiling, what = line.rstrip("\n").split("\t")
            rows.append((figure, float(budget), None if ceiling == "-" else float(ceiling), what))
    return rows


def exports_case(case):
    def measure(build):
        exe = os.path.join(build, "bench", "talmo-bench-count-exports")
        ir, _ = run_bench.collected_instructions([exe, case, str(N)], "talmo_bench_measured")
        return ir / N if ir is not None else None
    return measure


def host_loop_exchange(build):
    """host_loop_once, up to three times: a run with retries measured something
    else (see there)."""
    for _ in range(3):
        figure = host_loop_once(build)
        if figure is not None:
            return figure
    return None


def host_loop_once(build):
    """The real talmo-host: the comm thread's instructions (CommLoop::run, less
    opening the port) over two watch runs of different length against
    talmo-plcsim, differenced, per good exchange of the longer run's surplus,
    so start-up and shut-down cancel out."""
    sim = run_bench.Simulator(build)
    try:
        runs = []
        for cycles in (200, 200 + N):
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "callgrind.out")
                args = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        "--toggle-collect=talmo::host::CommLoop::run()",
                        "--toggle-collect=talmo::tools::SerialTransport::open(QString*)",
                        "--callgrind-out-file=" + out] + run_bench.host_args(
                            build, sim.port, "watch", "--cycles", str(cycles), "--summary-json",
                            "D100:16")
                r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True, timeout=600)
                if r.returncode != 0:
                    print("bench --check: talmo-host under callgrind exited %d: %s"
                          % (r.returncode, r.stderr.strip()[-500:]), file=sys.stderr)
                    return None
                summary = json.loads(r.stdout.strip().splitlines()[-1])
                ir = None
                with open(out, encoding="utf-8") as f:
                    for line in f:
                        if line.startswith("totals:") or line.startswith("summary:"):
                            ir = int(line.split()[1])
                if ir is None:
                    return None
                # A slow start under callgrind may cost a retry or two (the
                # first replies look slow to the host, which reads them late).
                runs.append((ir, summary["good"],
                             summary.get("retried", 0) + summary.get("abandoned", 0)))
        (ir1, good1, bad1), (ir2, good2, bad2) = runs
        # The figure is of good exchanges: a run where more than one in a
        # hundred was retried or abandoned measured something else.
        if good2 <= good1 or max(bad1, bad2) * 100 > good1:
            print("bench --check: too many exchanges not good (%d and %d)" % (bad1, bad2),
                  file=sys.stderr)
            return None
        return (ir2 - ir1) / (good2 - good1)
    finally:
        sim.stop()


def read_list_per_item(build):
    """ReCreatReadVarList of a realistic 100,000-item screen, 3 times, per item."""
    exe = os.path.join(build, "bench", "talmo-bench-count")
    ir, _ = run_bench.collected_instructions([exe, "read_list_100000", "3"],
                                             "talmo_bench_measured_read_list")
    return ir / 300000 if ir is not None else None


MEASURES = {
    "exports_word_read_16": exports_case("word_read_16"),
    "exports_multi_read_16_s1": exports_case("multi_read_16_s1"),
    "exports_multi_read_16_s16": exports_case("multi_read_16_s16"),
    "exports_multi_read_16_s256": exports_case("multi_read_16_s256"),
    "read_list_per_item_100000": read_list_per_item,
    "exports_host_write_16": exports_case("host_write_16"),
    "host_loop_exchange": host_loop_exchange,
}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    a = p.parse_args()
    if subprocess.run(["valgrind", "--version"], stdout=subprocess.DEVNULL).returncode != 0:
        print("bench --check: valgrind is not installed (bash scripts/setup test)", file=sys.stderr)
        return 1
    budgets = load_budgets()
    if not budgets:
        print("bench --check: bench/budgets.tsv holds no budget", file=sys.stderr)
        return 1
    misses = []
    pending = []
    print("%-28s %10s %8s  %s" % ("figure", "measured", "budget", "what"))
    for figure, budget, ceiling, what in budgets:
        measure = MEASURES.get(figure)
        value = measure(a.build) if measure else None
        if value is None:
            verdict = "NOT MEASURED"
            misses.append("%s (not measured)" % figure)
        elif value > budget and (ceiling is None or value > ceiling):
            verdict = "MISSED" if ceiling is None else "MISSED (over its ceiling %.0f)" % ceiling
            misses.append("%s %.0f > %.0f" % (figure, value, budget if ceiling is None else ceiling))
        elif value > budget:
            verdict = "not met yet (ceiling %.0f)" % ceiling
            pending.append("%s %.0f > %.0f (ceiling %.0f)" % (figure, value, budget, ceiling))
        else:
            verdict = "ok"
        shown = "-" if value is None else "%.0f" % value
        print("%-28s %10s %8.0f  %s  %s" % (figure, shown, budget, verdict, what))
    if pending:
        print("bench --check: NOT MET YET (fails only above the ceiling): " + "; ".join(pending))
    if misses:
        print("bench --check: over budget: " + "; ".join(misses), file=sys.stderr)
        return 1
    print("bench --check: %d of %d figures within budget" % (len(budgets) - len(pending), len(budgets)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
