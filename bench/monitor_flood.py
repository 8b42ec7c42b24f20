#!/usr/bin/env python3
"""talmo-host monitor under a flood: bytes sent as fast as a pseudo-terminal
takes them, for a while, and what monitor made of them.

Writes --seconds of ETX bytes (0x03, which form no frame) to a new
pseudo-terminal where `talmo-host monitor --duration D` listens, with its
standard output sent to /dev/null (--output null), read as it comes (pipe),
or left unread until the flood is over and --stall more seconds have passed
(stall). Prints the bytes sent, monitor's peak RSS, how long it ran and its
own count of bytes read, shown and not shown (from standard output, or from
standard error where standard output took nothing at the end).

    python3 bench/monitor_flood.py --host build/dev/tools/host/talmo-host
"""
import argparse
import os
import re
import resource
import subprocess
import threading
import time
import tty


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="build/dev/tools/host/talmo-host")
    ap.add_argument("--seconds", type=float, default=4.0, help="length of the flood")
    ap.add_argument("--duration", type=float, default=6.0, help="monitor's --duration")
    ap.add_argument("--output", choices=["null", "pipe", "stall"], default="pipe")
    ap.add_argument("--stall", type=float, default=3.0,
                    help="stall: seconds after the flood before standard output is read")
    a = ap.parse_args()

    master, terminal = os.openpty()
    tty.setraw(terminal)
    started = time.monotonic()
    p = subprocess.Popen(
        [a.host, "monitor", "--port", os.ttyname(terminal), "--duration", str(a.duration)],
        stdout=subprocess.DEVNULL if a.output == "null" else subprocess.PIPE,
        stderr=subprocess.PIPE)
    # monitor says on standard error when it listens.
    line = b""
    while b"listening on" not in line:
        line += p.stderr.readline()
    ended = []  # when monitor ended, whoever reads its output
    waiter = threading.Thread(target=lambda: (p.wait(), ended.append(time.monotonic())))
    waiter.start()
    chunk = b"\x03" * 65536
    sent = 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        sent += os.write(master, chunk)
    if a.output == "stall":
        time.sleep(a.stall)
    out, err = p.communicate()
    waiter.join()
    took = ended[0] - started
    peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    counts = re.search(rb"bytes read: (\d+); shown: (\d+); not shown \(output fell behind\): "
                       rb"(\d+) in (\d+) frames", (out or b"") + err)
    print(f"output {a.output}: sent {sent} bytes in {a.seconds:g} s; monitor's peak RSS "
          f"{peak_mib:.0f} MiB; ended {took:.2f} s after its start (--duration {a.duration:g}); "
          f"exit {p.returncode}")
    if counts:
        r, s, d, f = (int(x) for x in counts.groups())
        print(f"  monitor: read {r}, shown {s}, not shown {d} in {f} frames "
              f"(read = shown + not shown: {r == s + d})")
    if p.returncode != 0:
        print(err.decode(errors="replace")[-400:])


if __name__ == "__main__":
    main()
