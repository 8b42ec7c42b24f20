#!/usr/bin/env python3
"""What a lost reply costs: from the lost request's first byte to its retry's.

At 9600 and 115200 baud, against talmo-plcsim --wire-time with its replies in
one piece (--reply-pacing whole) and a character at a time (bytes), with
replies dropped at random (--drop), `talmo-host watch --trace-file` polls a
one-block screen with a fixed reply time-out (--timeout larger than the
derived one: 100 ms at 9600, 15 ms at 115200). The host stamps every TX line
when the request's first byte goes out, so for each request whose reply was
given up on ("gave up after") and the retry that follows it (the next TX line,
the same bytes), the TX stamps' difference is the cost. It is set against

    time-out + five character times + 5 ms

and the median and maximum are printed, with the quiet line the trace shows.
Lost replies before the first good one are counted apart ("first contact"):
until a reply has come the time-out is a guess, and the quiet line after it
is the inter-character time-out (at least 50 ms), on purpose.
The same cost as the PLC sees it comes from the simulator's --trace: from the
request whose reply it dropped to the next one it took off the line (both the
same length, so the difference of their last bytes is that of their first);
it needs nothing of the host's trace, so it measures any talmo-host (--host).
Both are stamped in whole milliseconds: a difference is good to 1 ms either
way.

    lost_reply_bench.py --build BUILD_DIR [--host TALMO_HOST] [--seconds S] [--json]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading

CASES = ((9600, 100), (115200, 15))  # baud, --timeout
PACINGS = ("whole", "bytes")
ITEMS = "D0:4"  # one frame: its derived time-out stays under --timeout
TX = re.compile(r"^\s*(\d+) ms #(\d+) TX (\S+)")
RX = re.compile(r"^\s*(\d+) ms #(\d+) RX .*gave up after (\d+) ms")
QUIET = re.compile(r"^-- quiet line (\d+) ms$")
SIM_LINE = re.compile(r"^\s*(\d+)\.(\d{3}) (->|<-) (.*)$")


def stop_process(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def character_ms(baud):
    return 10.0 * 1000.0 / baud  # 8N1: ten bits a character


def plc_costs(sim_lines):
    """From a request whose reply the simulator dropped to the next request."""
    costs, first, dropped_at, last, answered = [], [], None, None, False
    for line in sim_lines:
        m = SIM_LINE.match(line)
        if not m:
            continue
        stamp = int(m.group(1)) * 1000 + int(m.group(2))
        if m.group(3) == "->":
            if dropped_at is not None and m.group(4) == last[1]:
                (costs if answered else first).append(stamp - dropped_at)
            dropped_at, last = None, (stamp, m.group(4))
        elif "reply dropped" in m.group(4) and last is not None:
            dropped_at = last[0]
        elif not m.group(4).startswith("(no reply"):
            answered = True
    return costs, first


def run_case(build, host_exe, baud, timeout_ms, pacing, seconds, seed):
    sim_exe = os.path.join(build, "tools", "plcsim", "talmo-plcsim")
    for exe in (sim_exe, host_exe):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"lost_reply_bench: {exe} is missing: build it first")
    sim = subprocess.Popen(
        [sim_exe, "--baud", str(baud), "--wire-time", "--reply-pacing", pacing, "--drop",
         "0.25", "--seed", str(seed), "--trace"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    sim_lines = []
    try:
        port = sim.stdout.readline().decode().strip()
        if not port.startswith("/dev/"):
            raise SystemExit("lost_reply_bench: talmo-plcsim printed no terminal path")
        # The simulator's trace is read as it comes, so its pipe never fills.
        reader = threading.Thread(
            target=lambda: sim_lines.extend(l.decode(errors="replace") for l in sim.stdout))
        reader.start()
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace.txt")
            subprocess.run(
                [host_exe, "--driver", os.path.join(build, "src"), "watch", "--port", port,
                 "--baud", str(baud), "--timeout", str(timeout_ms), "--retries", "5",
                 "--duration", str(seconds), "--refresh", "1000", "--trace-file", trace,
                 ITEMS],
                check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                timeout=seconds + 30)
            with open(trace, encoding="utf-8") as f:
                lines = f.read().splitlines()
    finally:
        stop_process(sim)
    reader.join()
    plc, plc_first = plc_costs(sim_lines)

    costs, gave_up, quiet, first = [], [], [], []
    seen_good = False
    sent = {}  # frame number -> (stamp, request)
    lost = None  # (frame number, time-out waited) of the last reply given up on
    for line in lines:
        m = TX.match(line)
        if m:
            number, stamp, request = int(m.group(2)), int(m.group(1)), m.group(3)
            sent[number] = (stamp, request)
            if lost and lost[0] == number - 1 and sent[lost[0]][1] == request:
                if seen_good:
                    costs.append(stamp - sent[lost[0]][0])
                    gave_up.append(lost[1])
                else:
                    first.append(stamp - sent[lost[0]][0])
            lost = None
            continue
        if " RX " in line and "(good" in line:
            seen_good = True
        m = RX.match(line)
        if m:
            lost = (int(m.group(2)), int(m.group(3)))
            continue
        m = QUIET.match(line)
        if m and seen_good:
            quiet.append(int(m.group(1)))
    if not plc:
        raise SystemExit(f"lost_reply_bench: no reply dropped at {baud} baud, {pacing}")
    bound = timeout_ms + 5 * character_ms(baud) + 5
    return {
        "baud": baud, "pacing": pacing, "timeoutMs": timeout_ms, "boundMs": round(bound, 2),
        # The host's view: its TX stamps (none from a host that stamps no TX
        # line after its quiet wait).
        "lost": len(costs),
        "medianMs": statistics.median(costs) if costs else None,
        "maxMs": max(costs) if costs else None,
        "gaveUpMedianMs": statistics.median(gave_up) if gave_up else None,
        "gaveUpMaxMs": max(gave_up) if gave_up else None,
        "quietMs": sorted(set(quiet)),
        # The PLC's view.
        "plcLost": len(plc), "plcMedianMs": statistics.median(plc), "plcMaxMs": max(plc),
        "firstContactMs": first, "plcFirstContactMs": plc_first,
        "overBound": sum(1 for c in costs if c > bound),
        "plcOverBound": sum(1 for c in plc if c > bound),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory (tools/ under it)")
    parser.add_argument("--host", help="talmo-host to measure (default: the build's)")
    parser.add_argument("--seconds", type=int, default=8, help="length of each run (default 8)")
    parser.add_argument("--seed", type=int, default=11, help="the simulator's fault seed")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120:
        raise SystemExit("lost_reply_bench: --seconds must be 1 to 120")
    host_exe = args.host or os.path.join(args.build, "tools", "host", "talmo-host")
    rows = [run_case(args.build, host_exe, baud, timeout, pacing, args.seconds, args.seed)
            for baud, timeout in CASES for pacing in PACINGS]
    if args.json:
        print(json.dumps(rows, indent=2))
        return 0
    def ms(value):
        return "-" if value is None else f"{value:g} ms"

    print(f"{'baud':<7} {'pacing':<6} {'time-out':>8} {'bound':>9} | {'host: lost':>10} "
          f"{'median':>8} {'max':>7} {'gave up':>13} {'quiet':>6} | {'PLC: lost':>9} "
          f"{'median':>8} {'max':>7} | over the bound: host, PLC | first contact")
    for r in rows:
        quiet = ",".join(map(str, r["quietMs"])) or "-"
        print(f"{r['baud']:<7} {r['pacing']:<6} {ms(r['timeoutMs']):>8} {ms(r['boundMs']):>9} | "
              f"{r['lost']:>10} {ms(r['medianMs']):>8} {ms(r['maxMs']):>7} "
              f"{ms(r['gaveUpMedianMs']) + ' / ' + ms(r['gaveUpMaxMs']):>13} {quiet:>6} | "
              f"{r['plcLost']:>9} "
              f"{ms(r['plcMedianMs']):>8} {ms(r['plcMaxMs']):>7} | {r['overBound']}, "
              f"{r['plcOverBound']} | {','.join(map(str, r['plcFirstContactMs'])) or '-'}")
    return 1 if any(r["overBound"] or r["plcOverBound"] for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
