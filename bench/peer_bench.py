#!/usr/bin/env python3
"""talmo beside libmodbus and the floor of a pseudo-terminal, in one run.

Three stacks make the same 16-word read over a pseudo-terminal at 115200,
each a client process on the terminal side and a server process on the
master side:

  talmo    talmo-host watch --duration S --refresh 1000 D100:16 against
           talmo-plcsim (as run_bench.py's e2e part measures it)
  libmodbus  talmo-bench-modbus client PTY --duration S against
           talmo-bench-modbus serve: modbus_read_registers of 16 holding
           registers against modbus_receive + modbus_reply
  floor    talmo-bench-pty-floor client PTY --duration S against
           talmo-bench-pty-floor serve: 14 bytes out, 74 bytes back (talmo's
           request and reply), one write and one read a side, nothing else

The runs take turns (floor, talmo, libmodbus, then the next run starting one
further on), so a change of load falls on all three alike; each stack's
figure is its median run. Then the instructions of one read under callgrind:
the driver's (talmo-bench-count-exports word_read_16), the host's whole loop
(talmo-bench-host-exchanges, an in-memory link), libmodbus's
modbus_read_registers (talmo-bench-modbus client under callgrind, its I/O
included) and the floor client's exchange.

The `peers` part of run_bench.py: bash scripts/bench --only peers, or
python3 bench/run_bench.py --build build/bench --only peers [--json] [--quick].
"""

import os
import re
import subprocess
import tempfile

import run_bench  # bench/run_bench.py, beside this script

STACKS = ("floor", "talmo", "libmodbus")
LABELS = {"floor": "pty floor (echo pair)", "talmo": "talmo-host + talmo-plcsim",
          "libmodbus": "libmodbus client + server"}
PEER_PROGRAMS = {"floor": "talmo-bench-pty-floor", "libmodbus": "talmo-bench-modbus"}
MEASURED = {"floor": "talmo_bench_floor_measured", "libmodbus": "talmo_bench_modbus_measured"}
# libc's side of the system calls a client makes, under callgrind.
LIBC_IO = ("select", "read", "write", "poll", "__fdelt_chk")


class PeerServer:
    """A peer program's server on a new pseudo-terminal (`PROGRAM serve`)."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "serve"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.port = self.proc.stdout.readline().decode().strip()
        if not self.port.startswith("/dev/"):
            raise RuntimeError("%s serve printed no terminal path" % exe)

    def cpu(self):
        return run_bench.cpu_seconds_of(self.proc.pid)

    def stop(self):
        run_bench.cycle_bench.stop_process(self.proc)


def program(build, name):
    exe = os.path.join(build, "bench", name)
    if not os.path.exists(exe):
        raise RuntimeError("%s is not built (libmodbus-dev: bash scripts/setup)" % exe)
    return exe


def peer_reads(exe, server, seconds):
    """One run of a peer's client for `seconds`: its own rate, and the CPU of
    both processes per exchange (the client's whole process, as for talmo)."""
    command = [exe, "client", server.port, "--duration", str(seconds)]
    cpu0, srv0 = run_bench.children_cpu(), server.cpu()
    _, rc, out, err = run_bench.run_child(command)
    client_cpu, server_cpu = run_bench.children_cpu() - cpu0, server.cpu() - srv0
    if rc != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), err.strip()))
    m = re.search(r"exchanges=(\d+) seconds=([0-9.]+) perS=([0-9.]+)", out)
    exchanges = int(m.group(1))
    return {
        "exchangesPerS": round(float(m.group(3))),
        "exchanges": exchanges,
        "hostCpuUsPerExchange": round(1e6 * client_cpu / exchanges, 1),
        "simCpuUsPerExchange": round(1e6 * server_cpu / exchanges, 1),
    }


def libc_io_share(callgrind_out):
    """Inclusive instructions of libc's system call wrappers in a callgrind
    output file (callgrind_annotate --inclusive=yes)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                          callgrind_out], check=True, stdout=subprocess.PIPE, text=True).stdout
    total = 0
    for line in out.splitlines():
        m = re.match(r"\s*([0-9,]+) .*:(\w+) \[.*/libc\.so", line)
        if m and m.group(2) in LIBC_IO:
            total += int(m.group(1).replace(",", ""))
    return total


def peer_instructions(exe, toggle, server, n):
    """Instructions of n client exchanges under callgrind: per exchange, and
    of them in libc's system call wrappers."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
                   "--toggle-collect=" + toggle, "--callgrind-out-file=" + out,
                   exe, "client", server.port, str(n)]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            total = next(int(l.split()[1]) for l in f if l.startswith(("summary:", "totals:")))
        return {"instructions": round(total / n), "libcIo": round(libc_io_share(out) / n),
                "command": " ".join(command[:4] + [os.path.basename(exe), "client", "PTY",
                                                   str(n)])}


def talmo_instructions(build, n):
    result = {}
    exe = os.path.join(build, "bench", "talmo-bench-count-exports")
    ir, _ = run_bench.collected_instructions([exe, "word_read_16", str(n)],
                                             "talmo_bench_measured")
    result["driverRead16"] = {
        "instructions": round(ir / n) if ir else None,
        "command": "valgrind --tool=callgrind --collect-atstart=no "
                   "--toggle-collect=talmo_bench_measured talmo-bench-count-exports "
                   "word_read_16 %d" % n}
    exe = os.path.join(build, "bench", "talmo-bench-host-exchanges")
    if os.path.exists(exe):
        toggle = "talmo::host::CommLoop::exchangeOne()"
        ir, out = run_bench.collected_instructions([exe, str(10 * n)], toggle)
        exchanges = int(out.split()[0]) if out.strip() else 0
        result["hostExchange"] = {
            "instructions": round(ir / exchanges) if ir and exchanges else None,
            "command": "valgrind --tool=callgrind --collect-atstart=no --toggle-collect='%s' "
                       "talmo-bench-host-exchanges %d" % (toggle, 10 * n)}
    return result


def load():
    return round(os.getloadavg()[0], 2)


def run(build, quick=False):
    runs = 1 if quick else 7
    seconds = 1 if quick else 3
    n = 500 if quick else 5000
    exes = {s: program(build, PEER_PROGRAMS[s]) for s in PEER_PROGRAMS}
    if not os.path.exists(os.path.join(build, "tools", "host", "talmo-host")):
        raise RuntimeError("talmo-host is not built (-DTALMO_BUILD_TOOLS=ON)")
    result = {"runs": runs, "seconds": seconds, "loadAverage1mBefore": load(),
              "nproc": os.cpu_count()}
    run_bench.log("peers: talmo, libmodbus and the pty floor, %d runs of %d s each, taking turns"
                  % (runs, seconds))
    servers = {}
    try:
        servers["talmo"] = run_bench.Simulator(build)
        for s, exe in exes.items():
            servers[s] = PeerServer(exe)
        measure = {
            "talmo": lambda: run_bench.e2e_reads(build, servers["talmo"], seconds),
            "floor": lambda: peer_reads(exes["floor"], servers["floor"], seconds),
            "libmodbus": lambda: peer_reads(exes["libmodbus"], servers["libmodbus"], seconds),
        }
        samples = {s: [] for s in STACKS}
        loads = []
        for i in range(runs):
            for s in STACKS[i % 3:] + STACKS[:i % 3]:
                samples[s].append(measure[s]())
            loads.append(load())
        result["loadAverage1mAfterEachRun"] = loads
        floor_rate = None
        for s in STACKS:
            runs_sorted = sorted(samples[s], key=lambda x: x["exchangesPerS"])
            median = dict(runs_sorted[len(runs_sorted) // 2])
            median["allRates"] = [x["exchangesPerS"] for x in samples[s]]
            if s == "floor":
                floor_rate = median["exchangesPerS"]
            median["rateToFloor"] = round(median["exchangesPerS"] / floor_rate, 3)
            median["timeToFloor"] = round(floor_rate / median["exchangesPerS"], 3)
            # The same against the floor of its own round, which ran beside it
            # under the same load: the steadier figure on a shared machine.
            rounds = sorted(f["exchangesPerS"] / x["exchangesPerS"]
                            for f, x in zip(samples["floor"], samples[s]))
            median["timeToFloorPerRound"] = round(rounds[len(rounds) // 2], 3)
            result[s] = median
        result["talmo"]["command"] = " ".join(
            ["talmo-host", "--driver", "build/bench/src", "--port", "PTY", "--baud", "115200",
             "--io", "posix", "watch", "--duration", str(seconds), "--refresh", "1000",
             "D100:16"]) + "  (against talmo-plcsim)"
        for s in PEER_PROGRAMS:
            result[s]["command"] = "%s client PTY --duration %d  (against %s serve)" % (
                PEER_PROGRAMS[s], seconds, PEER_PROGRAMS[s])

        run_bench.log("peers: instructions per read under callgrind, %d reads" % n)
        instr = talmo_instructions(build, n)
        for s in PEER_PROGRAMS:
            instr[s] = peer_instructions(exes[s], MEASURED[s], servers[s], n)
        result["instructions"] = instr
    finally:
        for server in servers.values():
            server.stop()
    result["loadAverage1mAfter"] = load()
    return result


def fmt(v, pattern="{:,.0f}"):
    return "-" if v is None else pattern.format(v)


def table(r):
    loads = r.get("loadAverage1mAfterEachRun", [])
    lines = ["Peers over a pseudo-terminal, 16-word reads at 115200, side by side (median of %d "
             "runs of %d s each, taking turns; load %.2f before, %s after each run)" % (
                 r["runs"], r["seconds"], r["loadAverage1mBefore"],
                 " ".join("%.1f" % x for x in loads)),
             "  %-28s %12s %9s %9s %9s   %-21s %s" % (
                 "stack", "exchanges/s", "time", "rate", "round", "CPU/exchange: client",
                 "server  (all runs)")]
    for s in STACKS:
        x = r[s]
        lines.append("  %-28s %12s %8.2fx %8.2fx %8.2fx   %8.1f us %15.1f us  (%s)" % (
            LABELS[s], fmt(x["exchangesPerS"]), x["timeToFloor"], x["rateToFloor"],
            x["timeToFloorPerRound"], x["hostCpuUsPerExchange"], x["simCpuUsPerExchange"],
            " ".join(fmt(v) for v in x["allRates"])))
    lines.append("  (time: time per exchange as a multiple of the floor's; rate: exchanges per "
                 "second as a share of the floor's;")
    lines.append("   round: time as a multiple of the floor's in the same round, the median "
                 "round)")
    i = r.get("instructions", {})
    lines.append("  Instructions per 16-word read (callgrind):")
    rows = [("talmo driver, through its exports (no I/O)", i.get("driverRead16"), False),
            ("talmo-host's loop, one exchange (in-memory link)", i.get("hostExchange"), False),
            ("libmodbus, modbus_read_registers (its I/O in)", i.get("libmodbus"), True),
            ("pty floor client, write + read", i.get("floor"), True)]
    for text, x, io in rows:
        if not x:
            continue
        extra = ("   (%s of them in libc's system call wrappers)" % fmt(x["libcIo"])
                 if io else "")
        lines.append("    %-50s %7s%s" % (text, fmt(x["instructions"]), extra))
    d, m = i.get("driverRead16", {}).get("instructions"), i.get("libmodbus", {}).get("instructions")
    if d and m:
        lines.append("    talmo driver / libmodbus: %.2fx (%.2fx without libmodbus's libc I/O)" % (
            d / m, d / (m - i["libmodbus"]["libcIo"])))
    return "\n".join(lines)

