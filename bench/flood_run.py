#!/usr/bin/env python3
"""One flood of legal connections, (n), against a server that bench/run.sh started.

    flood_run.py --pid PID --port PORT --cgroup DIR [--tcp] --reply exact|peer
                 --kind KIND --count N [--open S] [--hold S] [--leave S]

The server runs already, alone in the memory cgroup DIR (made by the bench,
its limit set; --tcp: cgroup v1 with its TCP accounting turned on). The flood
itself is the load suite's (tests/load/flood.py), and what the cgroup charged
is read as tests/load/memcg.py reads it; both are imported, not copied.
Prints "key value" lines, one per figure; what it did goes to stderr.

--reply exact checks every answer byte for byte as hello-server's greeting;
--reply peer takes a peer's 200 reply with the same body, of the length its
first reply had (its header block differs from hello-server's).
"""

import argparse
import os
import re
import resource
import signal
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "load"))

import flood  # noqa: E402
import memcg  # noqa: E402

BODY = b"hello from GO!!!\n"


class GivenCgroup(memcg.Cgroup):
    """memcg's readings of a cgroup that someone else made (and removes)."""

    def __init__(self, path, tcp):
        self.dir, self.why = path, ""
        self.v2 = os.path.exists(os.path.join(path, "memory.current"))
        self.tcp = tcp and not self.v2

    def close(self):
        pass


def log(text):
    print(f"[flood] {text}", file=sys.stderr, flush=True)


def first_reply(port, timeout=10.0):
    """One GET /hello on a fresh connection, once the server answers it: its whole
    reply, or None. A listening socket alone is not enough: hello-server listens
    before its event loops are made."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(flood.GET)
                data = b""
                while True:
                    head, sep, _ = data.partition(b"\r\n\r\n")
                    if sep:
                        m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
                        if m and len(data) >= len(head) + 4 + int(m.group(1)):
                            return data
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass
        time.sleep(0.05)
    return None


def accept_peer_replies(length):
    """flood.py checks hello-server's greeting; a peer's reply is checked for its
    status, its body and its own fixed length instead."""
    def check(data, n):
        if n != 1 or len(data) != length:
            return False
        head, sep, body = data.partition(b"\r\n\r\n")
        return bool(sep) and head.startswith(b"HTTP/1.1 200 ") and body == BODY

    flood.GREETING_LEN = length
    flood.greetings_exact = check


def alive(pid):
    """Running, not a zombie (the bench reaps it only when it stops it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def held_sockets(cgroup):
    """Sockets that the cgroup's processes hold (the server's master and workers alike)."""
    try:
        with open(cgroup.procs()) as f:
            pids = f.read().split()
    except OSError:
        return None
    n = 0
    for pid in pids:
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            try:
                if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    n += 1
            except OSError:
                pass
    return n


def raise_nofile(need):
    """The flood holds all its connections at once: lift this process's limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(need, soft)
    for limit in ((max(want, hard), max(want, hard)), (hard, hard)):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            break
        except (ValueError, OSError):
            continue
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cgroup", required=True)
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--reply", choices=("exact", "peer"), default="exact")
    ap.add_argument("--kind", choices=flood.KINDS, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--open", type=float, default=12.0)
    ap.add_argument("--hold", type=float, default=4.0)
    ap.add_argument("--leave", type=float, default=15.0)
    a = ap.parse_args()

    # The bench stops this runner with SIGTERM when it is stopped: close the
    # flood's sockets on the way out all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    nofile = raise_nofile(a.count + 500)
    if nofile < a.count + 100:
        log(f"descriptor limit {nofile}: fewer than the {a.count:,} connections of the flood")
    cgroup = GivenCgroup(a.cgroup, a.tcp)
    reply = first_reply(a.port)
    if reply is None or not (flood.greetings_exact(reply, 1) if a.reply == "exact"
                             else reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"\r\n\r\n" + BODY)):
        log(f"the server does not answer GET /hello as it should: {reply[:200] if reply else 'no reply'}")
        return 2
    if a.reply == "peer":
        accept_peer_replies(len(reply))
    base = held_sockets(cgroup) or 0

    # v2 keeps its own peak; v1 charges the sockets' buffers apart, so the two
    # are added as they stand at each sample.
    f = flood.Flood(a.kind, a.count, a.port, sample=None if cgroup.v2 else cgroup.usage)
    out = {}
    started = time.monotonic()
    try:
        during = f.run_for(a.open)
        during += f.run_for(a.hold, opening=False)
        held = held_sockets(cgroup)
        out["held"] = max((held or 0) - base, 0) if held is not None else "nan"
        usage = cgroup.usage()
        out["end_MiB"] = f"{usage / 1048576:.1f}" if usage is not None else "nan"
        lived = alive(a.pid)
        f.leave()
        after = f.run_for(a.leave, opening=False, until_answered=True) if lived else []
        lived = lived and alive(a.pid)
        sent, whole = f.whole()
        peak = cgroup.peak() if cgroup.v2 else f.peak
        kills = cgroup.oom_kills()
        out.update({
            "alive": int(lived),
            "oom_kills": "nan" if kills is None else kills,
            "peak_MiB": "nan" if peak is None else f"{peak / 1048576:.1f}",
            "opened": sum(1 for c in f.conns if c is not None),
            "refused": f.refused,
            "fresh_during": flood.answered(during),
            "fresh_during_tried": len(during),
            # the last 2 s of the hold: where the server has given way by then
            "fresh_last": flood.answered(during[-8:]),
            "fresh_last_tried": len(during[-8:]),
            "fresh_after": flood.answered(after),
            "fresh_after_tried": len(after),
            "whole": whole,
            "whole_sent": sent,
            "seconds": f"{time.monotonic() - started:.1f}",
        })
        tcp = cgroup.tcp_peak()
        if tcp is not None:
            out["tcp_peak_MiB"] = f"{tcp / 1048576:.1f}"
    finally:
        f.close()
    for key, value in out.items():
        print(key, value)
    return 0


if __name__ == "__main__":
    sys.exit(main())
