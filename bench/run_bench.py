#!/usr/bin/env python3
"""Runs the benchmarks of a Release build and prints one table, or with --json
one JSON object of the same figures (names stable from run to run).

Called by scripts/bench after the build:
    run_bench.py --build BUILD_DIR [--json] [--quick] [--only PART,...]
    run_bench.py --table-from SAVED.json     (the table of an earlier --json run)
Parts: micro (Google Benchmark), callgrind, e2e (end to end), syscalls (strace
of the end-to-end reads), screens, cycle (the read cycle at wire speed,
cycle_bench.py), peers (talmo beside libmodbus and the pty floor, peer_bench.py).
All by default.
"""

import argparse
import json
import math
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import cycle_bench  # bench/cycle_bench.py, beside this script
import peer_bench  # bench/peer_bench.py

HERE = os.path.dirname(os.path.abspath(__file__))

# The cases of bench/transaction_rig.cpp, in the order of the table.
TRANSACTIONS = [
    ("bit_read_1", "bit read, 1 byte"),
    ("bit_read_16", "bit read, 16 bytes"),
    ("word_read_1", "word read, 1 word"),
    ("word_read_16", "word read, 16 words"),
    ("word_read_127", "word read, 127 words"),
    ("counter_read_8", "32CV read, 8 counters"),
    ("bit_force", "bit force (M5 set)"),
    ("word_write_16", "word write, 16 words"),
]

# A well-known C serial stack over the same kind of pseudo-terminal on the
# same kind of machine, 16-register reads (it cannot be installed here).
REFERENCE_C_STACK_PER_S = 17000

# Targets, each shown by one figure below.
TARGET_TX_INSTRUCTIONS = 1400
TARGET_MULTI_RATIO = 1.5
TARGET_LOCK_HOLD_US = 5.0
TARGET_READ_LIST_MS = 100.0
TARGET_EXPORTS_READ16_INSTRUCTIONS = 711
TARGET_HOST_WRITE16_INSTRUCTIONS = 2000
TARGET_HOST_EXCHANGE_INSTRUCTIONS = 2500
TARGET_PLAN_100000_MS = 1000.0
TARGET_PLAN_100000_MB = 100.0


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpuModel": model,
        "nproc": os.cpu_count(),
        "kernel": platform.release(),
        "loadAverage1m": round(os.getloadavg()[0], 2),
    }


# ---- Google Benchmark ---------------------------------------------------------------------


def run_micro(build, quick):
    exe = os.path.join(build, "bench", "talmo-bench")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    args = [exe, "--benchmark_out=" + path, "--benchmark_out_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.05")
    else:
        args += ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]
    log("running %s" % " ".join(args[:1] + args[3:]))
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    os.unlink(path)
    results = {}
    for b in data["benchmarks"]:
        # Medians of the repetitions; a single run when --quick.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("median", "BigO",
                                                                                "RMS"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name") in ("BigO", "RMS"):
            name = b["name"]
        results[name] = b
    return data.get("context", {}), results


def ns_of(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


# ---- callgrind ------------------------------------------------------------------------------


def instructions_per_transaction(build, case, n):
    """Instructions of n transactions of `case`, counted inside the measured
    function only, divided by n."""
    exe = os.path.join(build, "bench", "talmo-bench-count")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no",
             "--toggle-collect=talmo_bench_measured", "--callgrind-out-file=" + out, exe, case,
             str(n)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1]) / n
    return None


def collected_instructions(args, toggle):
    """Instructions callgrind collects inside `toggle` while args run, and the
    program's standard output."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=" + toggle,
             "--callgrind-out-file=" + out] + args,
            check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        with open(out, encoding="utf-8") as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1]), run.stdout
    return None, run.stdout


def run_callgrind(build, quick):
    if shutil.which("valgrind") is None:
        log("valgrind not found: no instruction counts")
        return {}
    n = 500 if quick else 5000
    log("callgrind: %d transactions per case" % n)
    result = {case: instructions_per_transaction(build, case, n) for case, _ in TRANSACTIONS}
    # Through the driver library's exports: a 16-word read, a 16-word host write.
    exe = os.path.join(build, "bench", "talmo-bench-count-exports")
    for case in ("word_read_16", "host_write_16"):
        ir, _ = collected_instructions([exe, case, str(n)], "talmo_bench_measured")
        result["exports_" + case] = ir / n if ir is not None else None
    # The host's communication loop: instructions per good exchange.
    exe = os.path.join(build, "bench", "talmo-bench-host-exchanges")
    if os.path.exists(exe):
        ir, out = collected_instructions([exe, str(10 * n)],
                                         "talmo::host::CommLoop::exchangeOne()")
        exchanges = int(out.split()[0]) if out.strip() else 0
        result["host_exchange"] = ir / exchanges if ir and exchanges else None
    return result


# ---- end to end -----------------------------------------------------------------------------


def cpu_seconds_of(pid):
    """User + system CPU of a running process, from /proc."""
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def run_child(args):
    """Runs a child to its end; returns (wall s, cpu s, stdout, stderr)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    out, err = proc.communicate()
    wall = time.monotonic() - start
    # communicate() has reaped it; its CPU is in the children's times.
    return wall, proc.returncode, out.decode(), err.decode()


def children_cpu():
    t = os.times()
    return t.children_user + t.children_system


class Simulator:
    """talmo-plcsim on a new pseudo-terminal, no wire-time emulation."""

    def __init__(self, build):
        exe = os.path.join(build, "tools", "plcsim", "talmo-plcsim")
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        self.port = self.proc.stdout.readline().decode().strip()
        if not self.port.startswith("/dev/"):
            raise RuntimeError("talmo-plcsim printed no terminal path")

    def cpu(self):
        return cpu_seconds_of(self.proc.pid)

    def stop(self):
        cycle_bench.stop_process(self.proc)


# The host's serial back ends (--io): posix, write/poll/read on the port's
# descriptor (the default), and qt, QtSerialPort's own I/O.
IO_BACKENDS = ("posix", "qt")


def host_args(build, port, *rest, io="posix"):
    return [os.path.join(build, "tools", "host", "talmo-host"),
            "--driver", os.path.join(build, "src"), "--port", port, "--baud", "115200",
            "--io", io] + list(rest)


def e2e_reads(build, sim, seconds, io="posix"):
    """16-word reads: talmo-host watch for `seconds`; its last status line
    gives the frames per second over the whole run."""
    cpu0, sim0 = children_cpu(), sim.cpu()
    wall, rc, out, err = run_child(host_args(build, sim.port, "watch", "--duration",
                                             str(seconds), "--refresh", "1000", "D100:16",
                                             io=io))
    host_cpu, sim_cpu = children_cpu() - cpu0, sim.cpu() - sim0
    if rc != 0:
        raise RuntimeError("talmo-host watch failed: %s" % err.strip())
    last = [l for l in out.splitlines() if "frames/s" in l][-1]
    rate = float(re.search(r"([0-9.]+) frames/s", last).group(1))
    good = int(re.search(r"good (\d+)", last).group(1))
    retried = int(re.search(r"retried (\d+)", last).group(1))
    return {
        "exchangesPerS": round(rate),
        "exchanges": good,
        "retried": retried,
        "hostCpuUsPerExchange": round(1e6 * host_cpu / good, 1),
        "simCpuUsPerExchange": round(1e6 * sim_cpu / good, 1),
    }


def e2e_writes(build, sim, assignments, io="posix"):
    """16-word writes: talmo-host write with --max-frame-words 16 and
    assignments of 8992 words each (562 write jobs queued at once), less a
    run of one 16-word write, so start-up does not count."""
    words = 8992
    big = "D0=" + ",".join(["1"] * words)
    small = "D0=" + ",".join(["1"] * 16)
    runs = {}
    for name, items in (("one", [small]), ("many", [big] * assignments)):
        cpu0, sim0 = children_cpu(), sim.cpu()
        wall, rc, out, err = run_child(host_args(build, sim.port, "write", "--max-frame-words",
                                                 "16", *items, io=io))
        if rc != 0:
            raise RuntimeError("talmo-host write failed: %s" % err.strip())
        frames = sum(int(m) for m in re.findall(r"written \((\d+) frames?\)", out))
        runs[name] = (wall, children_cpu() - cpu0, sim.cpu() - sim0, frames)
    dw = runs["many"][0] - runs["one"][0]
    dn = runs["many"][3] - runs["one"][3]
    return {
        "exchangesPerS": round(dn / dw),
        "exchanges": dn,
        "hostCpuUsPerExchange": round(1e6 * (runs["many"][1] - runs["one"][1]) / dn, 1),
        "simCpuUsPerExchange": round(1e6 * (runs["many"][2] - runs["one"][2]) / dn, 1),
    }


def run_e2e(build, quick):
    host = os.path.join(build, "tools", "host", "talmo-host")
    if not os.path.exists(host):
        log("talmo-host not built: no end-to-end figures")
        return {}
    log("end to end: talmo-host against talmo-plcsim over a pseudo-terminal")
    runs = 1 if quick else 3
    sim = Simulator(build)
    result = {"runs": runs, "referenceCStackPerS": REFERENCE_C_STACK_PER_S}
    try:
        # The host's back ends in turn, against the same simulator (which
        # serves its pseudo-terminal's master side with poll either way);
        # "read16"/"write16" are the default posix one.
        for io in IO_BACKENDS:
            suffix = "" if io == "posix" else io.capitalize()
            result["read16" + suffix] = median_run(
                lambda: e2e_reads(build, sim, 1 if quick else 3, io), runs)
            result["write16" + suffix] = median_run(
                lambda: e2e_writes(build, sim, 2 if quick else 10, io), runs)
        return result
    finally:
        sim.stop()


# ---- system calls per exchange --------------------------------------------------------------

SYSCALL_START = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")
SYSCALL_GROUPS = {"write": "write", "writev": "write", "poll": "poll", "ppoll": "poll",
                  "read": "read", "readv": "read"}


def syscalls_by_thread(path):
    """{tid: {group: calls}} of an `strace -f -o` file, in the order the
    threads first appear (the traced process's own thread first)."""
    threads = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = SYSCALL_START.match(line)
            if m:
                group = SYSCALL_GROUPS.get(m.group(2), "other")
                calls = threads.setdefault(int(m.group(1)), {})
                calls[group] = calls.get(group, 0) + 1
    return threads


def per_exchange(calls, exchanges):
    out = {g: round(calls.get(g, 0) / exchanges, 2) for g in ("write", "poll", "read", "other")}
    out["total"] = round(sum(calls.values()) / exchanges, 2)
    return out


def run_syscalls(build, seconds):
    """strace -f of 16-word reads (talmo-host watch, as in the end-to-end
    reads) and of the simulator meanwhile: system calls per exchange, per
    thread. Start-up and the display's timer are included, spread over the
    exchanges. The posix back end's figures at the top level, the qt back
    end's under "qt"."""
    if shutil.which("strace") is None:
        log("strace not found: no system call counts")
        return {}
    result = trace_syscalls(build, seconds, "posix")
    result["qt"] = trace_syscalls(build, seconds, "qt")
    return result


def trace_syscalls(build, seconds, io):
    log("system calls: strace -f of %d s of 16-word reads, --io %s" % (seconds, io))
    sim = Simulator(build)
    with tempfile.TemporaryDirectory() as tmp:
        host_file = os.path.join(tmp, "host.strace")
        sim_file = os.path.join(tmp, "sim.strace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", sim_file, "-p",
                                   str(sim.proc.pid)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)  # attached; the idle simulator makes no calls meanwhile
            command = host_args(build, sim.port, "watch", "--duration", str(seconds),
                                "--refresh", "1000", "D100:16", io=io)
            _, rc, out, err = run_child(["strace", "-f", "-qq", "-o", host_file] + command)
            if rc != 0:
                raise RuntimeError("talmo-host watch under strace failed: %s" % err.strip())
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            sim.stop()
        last = [l for l in out.splitlines() if "frames/s" in l][-1]
        exchanges = (int(re.search(r"good (\d+)", last).group(1)) +
                     int(re.search(r"retried (\d+)", last).group(1)))
        host = syscalls_by_thread(host_file)
        sim_threads = syscalls_by_thread(sim_file)
    tids = list(host)
    main_tid = tids[0]
    others = [t for t in tids if t != main_tid]
    comm_tid = max(others, key=lambda t: sum(host[t].values())) if others else main_tid
    rest = {}
    for t in tids:
        if t != comm_tid:
            for g, n in host[t].items():
                rest[g] = rest.get(g, 0) + n
    sim_calls = {}
    for calls in sim_threads.values():
        for g, n in calls.items():
            sim_calls[g] = sim_calls.get(g, 0) + n
    return {
        "command": "strace -f " + " ".join(command),
        "seconds": seconds,
        "exchanges": exchanges,
        "hostThreads": len(tids),
        "hostCommunicationThread": per_exchange(host[comm_tid], exchanges),
        "hostOtherThreads": per_exchange(rest, exchanges),
        "simulator": per_exchange(sim_calls, exchanges),
    }


def median_run(measure, runs):
    """The run with the median rate of `runs` runs: one figure for a noisy
    machine, all of its numbers from the same run."""
    results = sorted((measure() for _ in range(runs)), key=lambda x: x["exchangesPerS"])
    return results[len(results) // 2]


# ---- screens --------------------------------------------------------------------------------


def run_screens(build, turnaround):
    exe = os.path.join(build, "bench", "talmo-bench-screens")
    if not os.path.exists(exe):
        log("talmo-bench-screens not built: no screen figures")
        return {}
    screens = sorted(os.path.join(HERE, "screens", f)
                     for f in os.listdir(os.path.join(HERE, "screens")) if f.endswith(".items"))
    out = subprocess.run([exe, "--turnaround", str(turnaround)] + screens, check=True,
                         stdout=subprocess.PIPE).stdout
    return json.loads(out)


# ---- assembling -----------------------------------------------------------------------------


PARTS = ("micro", "callgrind", "e2e", "syscalls", "screens", "cycle", "peers")


def collect(build, quick, parts=PARTS):
    context, micro = run_micro(build, quick) if "micro" in parts else ({}, {})
    result = {"machine": machine(), "build": {
        "type": "Release",
        "qt": context.get("qt", None),
        "benchmarkLibraryBuiltAsDebug": context.get("library_build_type") == "debug",
    }}

    instr = run_callgrind(build, quick) if "callgrind" in parts else {}
    tx = {}
    for case, _ in TRANSACTIONS:
        b = micro.get("transaction/" + case)
        if b is None:
            continue
        tx[case] = {
            "ns": round(ns_of(b), 1),
            "allocations": round(b["allocs_per_tx"], 3),
            "instructions": round(instr[case]) if instr.get(case) else None,
            "requestBytes": int(b["request_bytes"]),
            "replyBytes": int(b["reply_bytes"]),
        }
    result["transactions"] = tx
    result["exportsInstructions"] = {
        key: round(instr[key]) if instr.get(key) else None
        for key in ("exports_word_read_16", "exports_host_write_16", "host_exchange")}

    plans = {}
    for n in (1000, 10000, 100000):
        b = micro.get("planner/best/%d" % n)
        if b:
            plans[str(n)] = {"ms": round(ns_of(b) / 1e6, 3), "blocks": int(b["blocks"]),
                             "peakHeapMB": round(b["peak_heap_kB"] / 1024.0, 2)}
    result["planner"] = plans

    rl = {}
    for n in (10, 1000, 100000):
        b = micro.get("read_list/%d" % n)
        if b:
            ns = ns_of(b)
            rl[str(n)] = {"us": round(ns / 1e3, 2), "blocks": int(b["blocks"]),
                          "nsPerItem": round(ns / n, 1),
                          "nsPerNLog2N": round(ns / (n * math.log2(n)), 2)}
    big_o = micro.get("read_list_BigO")
    rms = micro.get("read_list_RMS")
    result["readList"] = {
        "items": rl,
        "fit": big_o.get("big_o") if big_o else None,
        "fitNsPerNLog2N": round(big_o["real_coefficient"], 2) if big_o else None,
        "fitRmsPercent": round(100 * rms["rms"], 1) if rms else None,
    }

    hr = {}
    for key, name in (("single_1", "host_read/single/1"), ("single_127", "host_read/single/127")):
        if name in micro:
            hr[key] = {"ns": round(ns_of(micro[name]), 1),
                       "allocations": micro[name]["allocs_per_read"]}
    for mode in ("hot", "spread"):
        for n in (10, 1000, 100000):
            name = "host_read/multi_%s/%d" % (mode, n)
            if name in micro:
                hr["multi_%s_%d" % (mode, n)] = {"ns": round(ns_of(micro[name]), 1),
                                                 "allocations": micro[name]["allocs_per_read"]}
    for mode in ("hot", "spread"):
        a, b = hr.get("multi_%s_10" % mode), hr.get("multi_%s_100000" % mode)
        if a and b:
            hr["multi_%s_ratio_100000_to_10" % mode] = round(b["ns"] / a["ns"], 2)
    result["hostRead"] = hr

    lock = {}
    for key, name in (("decode127", "image_lock/decode_127"),
                      ("decode127Multi", "image_lock/decode_127_multi")):
        b = micro.get(name)
        if b:
            # Mean, p99 and max of the same 100,000 timed holds (each with two
            # clock reads); benchmarkUs is Google Benchmark's own mean.
            lock[key] = {"benchmarkUs": round(ns_of(b) / 1e3, 3),
                         "meanUs": round(b["timed_mean_ns"] / 1e3, 3),
                         "p99Us": round(b["p99_ns"] / 1e3, 3),
                         "maxUs": round(b["max_ns"] / 1e3, 1)}
    b = micro.get("image_lock/host_wait/iterations:1")
    if b:
        lock["hostWait"] = {"reads": int(b["reads"]), "p50Us": round(b["p50_ns"] / 1e3, 3),
                            "p99Us": round(b["p99_ns"] / 1e3, 2),
                            "p999Us": round(b["p999_ns"] / 1e3, 1),
                            "maxUs": round(b["max_ns"] / 1e3, 1),
                            "commTransactionsPerS": round(b["comm_tx_per_s"])}
    result["imageLock"] = lock

    result["endToEnd"] = run_e2e(build, quick) if "e2e" in parts else {}
    result["syscalls"] = run_syscalls(build, 1 if quick else 2) if "syscalls" in parts else {}
    result["screens"] = run_screens(build, 10) if "screens" in parts else {}
    # The read cycle at wire speed, predicted and measured (cycle_bench.py).
    result["cycle"] = cycle_bench.run(build, quick, 10) if "cycle" in parts else {}
    # talmo, libmodbus and the pty floor side by side (peer_bench.py).
    result["peers"] = peer_bench.run(build, quick) if "peers" in parts else {}
    result["targets"] = targets(result)
    return result


def targets(r):
    t = {}
    ir = r["transactions"].get("word_read_16", {}).get("instructions")
    t["wordRead16Instructions"] = {"limit": TARGET_TX_INSTRUCTIONS, "value": ir,
                                   "met": ir is not None and ir <= TARGET_TX_INSTRUCTIONS}
    ratio = r["hostRead"].get("multi_hot_ratio_100000_to_10")
    spread = r["hostRead"].get("multi_spread_ratio_100000_to_10")
    t["multiStationRatio"] = {"limit": TARGET_MULTI_RATIO, "value": ratio, "spread": spread,
                              "met": ratio is not None and ratio <= TARGET_MULTI_RATIO}
    hold = r["imageLock"].get("decode127", {})
    worst = hold.get("p99Us")
    t["imageMutexHoldUs"] = {"limit": TARGET_LOCK_HOLD_US, "value": worst,
                             "mean": hold.get("meanUs"),
                             "met": worst is not None and worst <= TARGET_LOCK_HOLD_US}
    rl = r["readList"]["items"].get("100000", {}).get("us")
    t["readList100000Ms"] = {"limit": TARGET_READ_LIST_MS,
                             "value": round(rl / 1e3, 2) if rl is not None else None,
                             "met": rl is not None and rl / 1e3 < TARGET_READ_LIST_MS}
    ex = r.get("exportsInstructions", {})
    for key, name, limit in (
            ("exports_word_read_16", "exportsRead16Instructions",
             TARGET_EXPORTS_READ16_INSTRUCTIONS),
            ("exports_host_write_16", "hostWrite16Instructions", TARGET_HOST_WRITE16_INSTRUCTIONS),
            ("host_exchange", "hostExchangeInstructions", TARGET_HOST_EXCHANGE_INSTRUCTIONS)):
        v = ex.get(key)
        t[name] = {"limit": limit, "value": v, "met": v is not None and v <= limit}
    plan = r.get("planner", {}).get("100000", {})
    t["plan100000Ms"] = {"limit": TARGET_PLAN_100000_MS, "value": plan.get("ms"),
                         "met": plan.get("ms") is not None and plan["ms"] < TARGET_PLAN_100000_MS}
    t["plan100000PeakMB"] = {"limit": TARGET_PLAN_100000_MB, "value": plan.get("peakHeapMB"),
                             "met": plan.get("peakHeapMB") is not None and
                             plan["peakHeapMB"] < TARGET_PLAN_100000_MB}
    e2e = r["endToEnd"].get("read16", {}).get("exchangesPerS")
    t["endToEndRead16PerS"] = {"limit": REFERENCE_C_STACK_PER_S, "value": e2e,
                               "met": e2e is not None and e2e >= REFERENCE_C_STACK_PER_S}
    return t


# ---- the table ------------------------------------------------------------------------------


def fmt(v, pattern="{:,.0f}"):
    return "-" if v is None else pattern.format(v)


def table(r):
    m = r["machine"]
    lines = ["Talmo_Vudivoru benchmarks: %s, %s CPUs, load %.2f" %
             (m["cpuModel"], m["nproc"], m["loadAverage1m"]), ""]

    if r["transactions"] or r["hostRead"]:
        lines.append("One transaction: ComCommunication, then DataCom with a prepared good reply "
                     "(decode included)")
        lines.append("  %-24s %9s %10s %14s" % ("case", "ns", "allocs", "instructions"))
        for case, label in TRANSACTIONS:
            x = r["transactions"].get(case)
            if x:
                lines.append("  %-24s %9s %10s %14s" % (label, fmt(x["ns"], "{:,.0f}"),
                                                        fmt(x["allocations"], "{:.2f}"),
                                                        fmt(x["instructions"])))
        lines.append("  (allocations: heap allocations per transaction, operator new and malloc; "
                     "instructions: callgrind)")
        lines.append("")

        ex = r.get("exportsInstructions", {})
        if any(v is not None for v in ex.values()):
            lines.append("Instructions through the driver library's exports and in the host's loop "
                         "(callgrind)")
            lines.append("  16-word read transaction      %s" % fmt(ex.get("exports_word_read_16")))
            lines.append("  16-word host write            %s" % fmt(ex.get("exports_host_write_16")))
            lines.append("  host loop, one good exchange  %s" % fmt(ex.get("host_exchange")))
            lines.append("")
        if r.get("planner"):
            lines.append("Read planner (bestPlan), random realistic screens (fixed seed), 9600 8N1, "
                         "maxFrameWords 32")
            lines.append("  %-10s %8s %12s %14s" % ("items", "blocks", "time", "peak heap"))
            for n, x in r["planner"].items():
                lines.append("  %-10s %8s %9.3f ms %11.2f MB" % (
                    "{:,}".format(int(n)), x["blocks"], x["ms"], x["peakHeapMB"]))
            lines.append("")

        lines.append("ReCreatReadVarList, random realistic screens (fixed seed), maxFrameWords 32")
        lines.append("  %-10s %8s %12s %10s %14s" % ("items", "blocks", "time", "ns/item",
                                                     "ns/(n log2 n)"))
        for n, x in r["readList"]["items"].items():
            lines.append("  %-10s %8s %9.3f ms %10.1f %14.2f" % (
                "{:,}".format(int(n)), x["blocks"], x["us"] / 1e3, x["nsPerItem"], x["nsPerNLog2N"]))
        if r["readList"]["fit"]:
            lines.append("  fit: %s ns x n log2 n (%s), RMS error %s%%" % (
                r["readList"]["fitNsPerNLog2N"], r["readList"]["fit"], r["readList"]["fitRmsPercent"]))
        lines.append("")

        hr = r["hostRead"]
        lines.append("GetRegisterData (ns per call)")
        lines.append("  single station:  1 word %s   127 words %s" % (
            fmt(hr.get("single_1", {}).get("ns"), "{:.0f}"),
            fmt(hr.get("single_127", {}).get("ns"), "{:.0f}")))
        for mode, text in (("hot", "same 10 words"), ("spread", "10 words walking the cache")):
            lines.append("  multi-station, %-27s  10 entries %s   1,000 %s   100,000 %s   ratio %s" % (
                text + ":", fmt(hr.get("multi_%s_10" % mode, {}).get("ns"), "{:.0f}"),
                fmt(hr.get("multi_%s_1000" % mode, {}).get("ns"), "{:.0f}"),
                fmt(hr.get("multi_%s_100000" % mode, {}).get("ns"), "{:.0f}"),
                fmt(hr.get("multi_%s_ratio_100000_to_10" % mode), "{:.2f}x")))
        lines.append("")

        lk = r["imageLock"]
        lines.append("imageMutex")
        for key, text in (("decode127", "held to decode a 127-word reply"),
                          ("decode127Multi", "the same, multi-station (cache)")):
            x = lk.get(key)
            if x:
                lines.append("  %-36s mean %.2f us  p99 %.2f us  max %.1f us" %
                             (text, x["meanUs"], x["p99Us"], x["maxUs"]))
        x = lk.get("hostWait")
        if x:
            lines.append("  host read (16 words) while the communication thread runs 127-word reads "
                         "flat out (%s tx/s):" % fmt(x["commTransactionsPerS"]))
            lines.append("    %s reads: p50 %.2f us  p99 %.2f us  p99.9 %.1f us  max %.1f us" %
                         (fmt(x["reads"]), x["p50Us"], x["p99Us"], x["p999Us"], x["maxUs"]))
        lines.append("")

    e = r["endToEnd"]
    if e:
        lines.append("End to end: talmo-host + driver against talmo-plcsim, pseudo-terminal, no "
                     "wire time")
        for key, text in (("read16", "16-word reads"), ("write16", "16-word writes"),
                          ("read16Qt", "reads, --io qt"), ("write16Qt", "writes, --io qt")):
            x = e.get(key)
            if not x:
                continue
            lines.append("  %-16s %8s exchanges/s   CPU per exchange: host %.1f us, "
                         "simulator %.1f us" % (text, fmt(x["exchangesPerS"]),
                                                x["hostCpuUsPerExchange"],
                                                x["simCpuUsPerExchange"]))
        lines.append("  reference: a well-known C serial stack, same set-up: about %s "
                     "exchanges/s (16-register reads)" % fmt(e["referenceCStackPerS"]))
        lines.append("")

    y = r.get("syscalls")
    if y:
        lines.append("System calls per exchange (strace -f, %d s of 16-word reads, %s exchanges; "
                     "start-up included)" % (y["seconds"], fmt(y["exchanges"])))
        lines.append("  %-40s %6s %6s %6s %6s %6s" % ("", "write", "poll", "read", "other",
                                                    "total"))
        others = y["hostThreads"] - 1
        rows = [(y, "hostCommunicationThread", "talmo-host, communication thread"),
                (y, "hostOtherThreads", "talmo-host, %s" % (
                    "main thread" if others == 1 else "%d other threads" % others)),
                (y, "simulator", "talmo-plcsim")]
        q = y.get("qt")
        if q:
            rows += [(q, "hostCommunicationThread", "--io qt: communication thread"),
                     (q, "hostOtherThreads", "--io qt: other threads"),
                     (q, "simulator", "--io qt: talmo-plcsim")]
        for z, key, text in rows:
            x = z[key]
            lines.append("  %-40s %6.2f %6.2f %6.2f %6.2f %6.2f" % (
                text, x["write"], x["poll"], x["read"], x["other"], x["total"]))
        if q:
            lines.append("  (--io qt: %s exchanges)" % fmt(q["exchanges"]))
        lines.append("")

    s = r["screens"]
    if s:
        lines.append("Wire cost of one read cycle: sample screens, maxFrameWords %d, PLC "
                     "turnaround %d ms per frame, 8N1" % (s["maxFrameWords"], s["turnaroundMs"]))
        lines.append("  %-9s %5s %4s | %-22s | %-22s | %-22s | %s" % (
            "screen", "items", "stn", "driver: frames bytes", "one frame per item",
            "best possible", "gap to best"))
        lines.append("  %-9s %5s %4s | %-22s | %-22s | %-22s | %s" % (
            "", "", "", "  ms@9600 ms@115200", "", "", "@9600 @115200"))
        for name, x in s["screens"].items():
            cells = []
            for plan in ("driver", "perItem", "optimal"):
                lo, hi = x["baud"]["9600"][plan], x["baud"]["115200"][plan]
                cells.append("%3d %5d %6.0f %6.1f" % (lo["frames"], lo["bytes"], lo["cycleMs"],
                                                     hi["cycleMs"]))
            lines.append("  %-9s %5d %4d | %s | %s | %s | %4.1f%% %5.1f%%" % (
                name, x["items"], x["stations"], cells[0], cells[1], cells[2],
                x["baud"]["9600"]["gapPercent"], x["baud"]["115200"]["gapPercent"]))
        lines.append("  (frames and bytes at 9600 baud; the best plan may differ per rate)")
        lines.append("")

    if r.get("cycle"):
        lines.append(cycle_bench.table(r["cycle"]))
        lines.append("")

    if r.get("peers"):
        lines.append(peer_bench.table(r["peers"]))
        lines.append("")

    lines.append("Targets")
    t = r["targets"]
    rows = [
        ("16-word read transaction, instructions", t["wordRead16Instructions"], "<= {:,}",
         "{:,.0f}"),
        ("multi-station read, 100,000 / 10 entries", t["multiStationRatio"], "<= {}x", "{:.2f}x"),
        ("imageMutex held, 127-word decode (p99 us)", t["imageMutexHoldUs"], "<= {}", "{:.2f}"),
        ("ReCreatReadVarList 100,000 items (ms)", t["readList100000Ms"], "< {}", "{:.1f}"),
        ("end-to-end 16-word reads (exchanges/s)", t["endToEndRead16PerS"], ">= {:,}",
         "{:,.0f}"),
        ("16-word read through the exports, instr.", t["exportsRead16Instructions"], "<= {:,}",
         "{:,.0f}"),
        ("16-word host write (SetRegisterData), instr.", t["hostWrite16Instructions"], "<= {:,}",
         "{:,.0f}"),
        ("host loop, one good exchange, instructions", t["hostExchangeInstructions"], "<= {:,}",
         "{:,.0f}"),
        ("planner, 100,000 items (ms)", t["plan100000Ms"], "< {:,.0f}", "{:.1f}"),
        ("planner, 100,000 items, peak heap (MB)", t["plan100000PeakMB"], "< {:,.0f}", "{:.2f}"),
    ]
    for text, x, limit, pattern in rows:
        lines.append("  %-44s %12s  target %-10s %s" % (
            text, fmt(x["value"], pattern), limit.format(x["limit"]),
            "met" if x["met"] else ("not run" if x["value"] is None else "MISSED")))
    if t["multiStationRatio"].get("spread") is not None:
        lines.append("  (multi-station, walking the whole cache: %.2fx)" %
                     t["multiStationRatio"]["spread"])
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", help="the Release build tree to run")
    p.add_argument("--json", action="store_true")
    p.add_argument("--quick", action="store_true", help="short runs, for a smoke test")
    p.add_argument("--only", metavar="PART,...",
                   help="run only these parts: " + ", ".join(PARTS))
    p.add_argument("--table-from", metavar="FILE",
                   help="print the table of a JSON object saved by an earlier --json run")
    a = p.parse_args()
    if a.table_from:
        with open(a.table_from, encoding="utf-8") as f:
            r = json.load(f)
    elif a.build:
        parts = PARTS
        if a.only:
            parts = tuple(x.strip() for x in a.only.split(",") if x.strip())
            unknown = [x for x in parts if x not in PARTS]
            if unknown:
                p.error("unknown part(s): %s (parts: %s)" % (", ".join(unknown),
                                                             ", ".join(PARTS)))
        r = collect(a.build, a.quick, parts)
    else:
        p.error("--build or --table-from is needed")
    if a.json:
        print(json.dumps(r, indent=2, sort_keys=True))
    else:
        print(table(r))


if __name__ == "__main__":
    main()
