#!/usr/bin/env python3
"""The read cycle at wire speed: predicted against measured.

For every sample screen in bench/screens/, each baud rate and both plans
(--plan driver and --plan best), the cycle that `talmo-host plan` predicts (request and reply bytes at
8N1, plus the PLC's turnaround per frame) beside the cycle `talmo-host watch`
measures over `talmo-plcsim --wire-time --turnaround T` on a pseudo-terminal
(the simulator holds each reply for the wire time of request and reply plus
the same turnaround, to the microsecond). The measured figure is the median
of the cycle times the host's own trace gives ("-- read cycle N complete:
... T ms", written to a file), the first cycle left out.

Then one screen (stations.items) polled on three stations of one link, one of
them dead (the simulator serves stations 1 and 2 only), with demotion
(--demote-after 3) and without (0), and with all three served for
comparison, through talmo-bench-link: talmo-host gives all its items one
station, so the bench program hands the driver the screen's blocks once per
station (AddListReadVar, multi-station mode) and runs the host's own
communication loop (CommLoop) on them.

    cycle_bench.py --build BUILD_DIR [--json] [--quick] [--turnaround MS]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BAUDS = (9600, 115200)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def stop_process(proc):
    """Ends a child: SIGTERM, then SIGKILL if it is still there after 5 s."""
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class WireSimulator:
    """talmo-plcsim --wire-time on a new pseudo-terminal."""

    def __init__(self, build, baud, turnaround, stations="1"):
        exe = os.path.join(build, "tools", "plcsim", "talmo-plcsim")
        self.proc = subprocess.Popen(
            [exe, "--wire-time", "--baud", str(baud), "--turnaround", str(turnaround),
             "--stations", stations],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.port = self.proc.stdout.readline().decode().strip()
        if not self.port.startswith("/dev/"):
            raise RuntimeError("talmo-plcsim printed no terminal path")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)


def host(build):
    return [os.path.join(build, "tools", "host", "talmo-host"), "--driver",
            os.path.join(build, "src")]


def predicted(build, screen, baud, turnaround, plan="driver"):
    out = subprocess.run(host(build) + ["plan", "--json", "--items", screen, "--baud", str(baud),
                                        "--turnaround", str(turnaround)],
                         check=True, stdout=subprocess.PIPE).stdout
    costed = json.loads(out)["merged" if plan == "driver" else "best"]
    return costed["cycleMs"], costed["frames"]


def measured(build, screen, baud, turnaround, cycles, plan="driver"):
    with WireSimulator(build, baud, turnaround) as sim, tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.txt")
        subprocess.run(host(build) + ["watch", "--port", sim.port, "--baud", str(baud),
                                      "--items", screen, "--cycles", str(cycles + 1),
                                      "--refresh", "1000", "--trace-file", trace,
                                      "--plan", plan, "--turnaround", str(turnaround)],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(trace, encoding="utf-8") as f:
            ms = [int(m.group(1)) for m in
                  re.finditer(r"^-- read cycle \d+ complete: .* (\d+) ms$", f.read(), re.M)]
    return statistics.median(ms[1:]), len(ms) - 1


def stations_run(build, screen, baud, turnaround, served, demote_after, cycles):
    exe = os.path.join(build, "bench", "talmo-bench-link")
    with WireSimulator(build, baud, turnaround, served) as sim:
        out = subprocess.run([exe, "--port", sim.port, "--baud", str(baud), "--items", screen,
                              "--stations", "1,2,3", "--demote-after", str(demote_after),
                              "--turnaround", str(turnaround), "--cycles", str(cycles),
                              "--warm-up", "2"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL).stdout
    return json.loads(out)


def run(build, quick=False, turnaround=10):
    screens = sorted(f for f in os.listdir(os.path.join(HERE, "screens")) if f.endswith(".items"))
    result = {"turnaroundMs": turnaround, "link": "8N1", "screens": {}, "threeStations": {}}
    for baud in BAUDS:
        cycles = (2 if quick else 6) if baud < 100000 else (5 if quick else 30)
        for name in screens:
            path = os.path.join(HERE, "screens", name)
            for plan in ("driver", "best"):
                log("cycle: %s at %d baud, --plan %s" % (name, baud, plan))
                want, frames = predicted(build, path, baud, turnaround, plan)
                got, n = measured(build, path, baud, turnaround, cycles, plan)
                key = name[:-len(".items")] + ("" if plan == "driver" else " (best)")
                result["screens"].setdefault(key, {})[str(baud)] = {
                    "frames": frames, "predictedMs": want, "measuredMs": got, "cycles": n,
                    "overPercent": round(100.0 * (got - want) / want, 1)}
    if os.path.exists(os.path.join(build, "bench", "talmo-bench-link")):
        path = os.path.join(HERE, "screens", "stations.items")
        for baud in BAUDS:
            cycles = 3 if quick else (6 if baud < 100000 else 20)
            row = {}
            for key, served, demote in (("allServed", "1,2,3", 3), ("deadDemoted", "1,2", 3),
                                        ("deadNotDemoted", "1,2", 0)):
                log("cycle: three stations at %d baud, %s" % (baud, key))
                r = stations_run(build, path, baud, turnaround, served, demote,
                                 2 if quick and key == "deadNotDemoted" else cycles)
                row[key] = {"measuredMs": r["medianMs"], "cycles": r["cycles"],
                            "frames": r["frames"], "local": r["local"]}
                row["stationPlanMs"] = r["stationPlanMs"]
            result["threeStations"][str(baud)] = row
    return result


def table(r):
    lines = ["Read cycle at wire speed: talmo-host against talmo-plcsim --wire-time "
             "--turnaround %d, 8N1" % r["turnaroundMs"],
             "  %-16s %6s %6s %12s %12s %8s" % ("screen", "baud", "frames", "predicted ms",
                                                "measured ms", "over")]
    for name, rates in sorted(r["screens"].items()):
        for baud, x in sorted(rates.items(), key=lambda kv: int(kv[0])):
            lines.append("  %-16s %6s %6d %12.1f %12.1f %7.1f%%" % (
                name, baud, x["frames"], x["predictedMs"], x["measuredMs"], x["overPercent"]))
    if r["threeStations"]:
        lines.append("  stations.items on three stations of one link (talmo-bench-link):")
        lines.append("  %6s %10s %14s %14s %14s" % ("baud", "plan x 3", "all served",
                                                   "one dead,", "one dead,"))
        lines.append("  %6s %10s %14s %14s %14s" % ("", "", "", "demoted", "not demoted"))
        for baud, x in sorted(r["threeStations"].items(), key=lambda kv: int(kv[0])):
            lines.append("  %6s %10.1f %14.1f %14.1f %14.1f" % (
                baud, 3 * x["stationPlanMs"], x["allServed"]["measuredMs"],
                x["deadDemoted"]["measuredMs"], x["deadNotDemoted"]["measuredMs"]))
        lines.append("  (ms per read cycle, medians; with demotion the dead station's frames "
                     "are answered locally, one probe every 10 s)")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the Release build tree to run")
    p.add_argument("--json", action="store_true")
    p.add_argument("--quick", action="store_true", help="short runs, for a smoke test")
    p.add_argument("--turnaround", type=int, default=10,
                   help="the PLC's turnaround in ms, simulated and planned (default 10)")
    a = p.parse_args()
    r = run(a.build, a.quick, a.turnaround)
    print(json.dumps(r, indent=2, sort_keys=True) if a.json else table(r))


if __name__ == "__main__":
    main()
