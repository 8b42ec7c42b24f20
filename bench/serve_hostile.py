#!/usr/bin/env python3
"""What hostile HTTP clients can make talmo-host serve hold.

Runs talmo-plcsim --live --wire-time (the pace of a 9600 baud line) and
talmo-host serve --log on it, then keeps COUNT connections of one kind open at
once for HOLD seconds (a connection serve closes is opened again at once, as a
hostile client would), from many loopback addresses (127.0.1.x), so the cap on
all connections is what holds, not the one per address:

  events     GET /api/events, never read (receive buffer 4 KiB)
  downloads  GET /api/log of a 64 MiB log, never read (receive buffer 4 KiB)
  slow       a request head sent one byte a second, never ended
  idle       connected, nothing sent

For each kind it prints serve's resident memory before, at its peak and 5 s
after the clients closed, the descriptors serve held at most, and the link's
mean cycle time from the log's rows (one per read cycle) with no clients and
during the attack. Loopback only; every phase ends by itself.

  python3 bench/serve_hostile.py --build build/dev [--count 1000] [--hold 20]
      [--kinds events,downloads,slow,idle] [--host-exe PATH] [-- SERVE-OPTIONS]
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_state(sock):
    # struct tcp_info starts with the state byte; 1 is ESTABLISHED.
    try:
        return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]
    except OSError:
        return 0


class Rows:
    """Counts the log's rows as they are appended: one per read cycle."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, os.SEEK_END)

    def count(self):
        return self.f.read().count(b"\n")


class Attack:
    def __init__(self, kind, port, count):
        self.kind = kind
        self.port = port
        self.count = count
        self.socks = [None] * count
        self.sent = [False] * count
        self.opened = 0
        self.last_trickle = 0.0

    def source(self, i):
        return (f"127.0.1.{1 + i % 250}", 0)

    def open(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind in ("events", "downloads"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.bind(self.source(i))
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return
        self.socks[i] = s
        self.sent[i] = False
        self.opened += 1

    def start_request(self, s):
        head = {
            "events": b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "downloads": b"GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "slow": b"GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
            "idle": b"",
        }[self.kind]
        if head:
            try:
                s.send(head)
            except OSError:
                pass

    def step(self, now):
        """Opens what is missing, reopens what serve closed, trickles."""
        trickle = self.kind == "slow" and now - self.last_trickle >= 1.0
        if trickle:
            self.last_trickle = now
        for i, s in enumerate(self.socks):
            if s is None:
                self.open(i)
                continue
            state = tcp_state(s)
            if state == 2:  # SYN_SENT
                continue
            if state != 1:
                s.close()
                self.socks[i] = None
                continue
            if not self.sent[i]:
                self.start_request(s)
                self.sent[i] = True
            elif trickle:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def close(self):
        for s in self.socks:
            if s is not None:
                s.close()
        self.socks = [None] * self.count


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--host-exe")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=20.0)
    ap.add_argument("--kinds", default="events,downloads,slow,idle")
    ap.add_argument("serve_args", nargs="*")
    a = ap.parse_args()
    host = a.host_exe or os.path.join(a.build, "tools/host/talmo-host")
    sim = os.path.join(a.build, "tools/plcsim/talmo-plcsim")
    driver = os.path.join(a.build, "src/libTalmo_Vudivoru.so")
    work = tempfile.mkdtemp(prefix="talmo-hostile-")
    log = os.path.join(work, "cycles.jsonl")
    row = json.dumps({"time": "2027-01-01T00:00:00.000+00:00", "items": [], "pad": "x" * 200}) + "\n"
    with open(log, "w") as f:
        f.write(row * (64 * 1024 * 1024 // len(row)))

    simp = subprocess.Popen([sim, "--live", "--wire-time"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    pty = simp.stdout.readline().split()[0]
    serve = subprocess.Popen(
        [host, "serve", "--driver", driver, "--port", pty, "--listen", "127.0.0.1:0", "--log", log,
         *a.serve_args, "D0:10", "D500:4"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        deadline = time.time() + 20
        while port is None and time.time() < deadline:
            line = serve.stdout.readline()
            if "serving http://" in line:
                port = int(line.rsplit(":", 1)[1].strip().strip("/"))
        if port is None:
            sys.exit("serve did not start")
        rows = Rows(log)
        time.sleep(3)  # the link settles

        def cycle_ms(seconds):
            rows.count()
            t0 = time.time()
            time.sleep(seconds)
            n = rows.count()
            return (time.time() - t0) * 1000.0 / n if n else float("inf")

        print(f"serve {' '.join(a.serve_args) or '(defaults)'}; {a.count} connections of each kind "
              f"for {a.hold:.0f} s, from 250 addresses")
        print(f"{'kind':10} {'opened':>7} {'fds max':>7} {'RSS before':>11} {'RSS peak':>9} "
              f"{'RSS after':>10} {'cycle idle':>11} {'cycle attacked':>15}")
        for kind in a.kinds.split(","):
            quiet = cycle_ms(5.0)
            before = rss_kib(serve.pid)
            attack = Attack(kind, port, a.count)
            peak, fdmax = before, 0
            rows.count()
            t0 = time.time()
            while time.time() - t0 < a.hold:
                attack.step(time.time())
                peak = max(peak, rss_kib(serve.pid))
                fdmax = max(fdmax, fds(serve.pid))
                time.sleep(0.1)
            n = rows.count()
            attacked = (time.time() - t0) * 1000.0 / n if n else float("inf")
            attack.close()
            time.sleep(5)
            after = rss_kib(serve.pid)
            print(f"{kind:10} {attack.opened:7d} {fdmax:7d} {before / 1024:9.1f}MB {peak / 1024:7.1f}MB "
                  f"{after / 1024:8.1f}MB {quiet:9.1f}ms {attacked:13.1f}ms", flush=True)
            if serve.poll() is not None:
                sys.exit(f"serve ended ({serve.returncode}) under the {kind} clients")
    finally:
        for p in (serve, simp):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        os.remove(log)
        os.rmdir(work)


if __name__ == "__main__":
    main()
