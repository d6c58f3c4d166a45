"""500 peers each holding a legal 1,000,000-byte head open, in a 64 MiB memory cgroup.

Each peer sends a request line, Host and one long header line without its end,
as fast as the server takes it; meanwhile fresh connections ask for /hello;
then every peer ends its head and must get its greeting. The server runs in a
memory cgroup of its own (v2 where delegated, else v1) with a 64 MiB limit;
where none can be made it runs unconfined and the case says so. Reports the
server's peak RSS (VmHWM) and, from the cgroup, its peak charge.
"""

import os
import selectors
import socket
import time

from clients import GREETING_LEN, fetch_once, greetings_exact
from harness import PORT, Server
from memcg import Cgroup

PEERS = int(os.environ.get("HELLO_BIGHEADS_PEERS", "500"))
VALUE = 1_000_000
LIMIT = 64 << 20
START = b"GET /hello HTTP/1.1\r\nHost: load\r\nX-Big: "
FLOOD_SECONDS = 20  # bounds the phase that sends the unended heads
ANSWER_SECONDS = 180  # bounds the phase that waits for every greeting
PROBES = 5


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def flood(peers):
    """Sends the unended heads without waiting, until all are sent, progress stalls
    for two seconds (the rest is held back by the server's flow control) or the
    time is up. Returns what is left to send per peer."""
    sel = selectors.DefaultSelector()
    todo = {}
    for s in peers:
        todo[s] = memoryview(START + b"a" * VALUE)
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + FLOOD_SECONDS
    progress = time.monotonic()
    while todo and time.monotonic() < deadline and time.monotonic() - progress < 2.0:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                n = s.send(todo[s])
            except BlockingIOError:
                continue
            except OSError:
                n = len(todo[s])
            if n:
                progress = time.monotonic()
            todo[s] = todo[s][n:]
            if not todo[s]:
                del todo[s]
                sel.unregister(s)
    sel.close()
    return todo


def finish(peers, rest, alive):
    """Sends what is left of each head and its end; collects every reply."""
    sel = selectors.DefaultSelector()
    out = {s: bytearray(rest.get(s, b"")) + b"\r\n\r\n" for s in peers}
    got = {s: bytearray() for s in peers}
    for s in peers:
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    open_peers = set(peers)
    deadline = time.monotonic() + ANSWER_SECONDS
    while open_peers and time.monotonic() < deadline and alive():
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            if events & selectors.EVENT_WRITE and out[s]:
                try:
                    n = s.send(out[s])
                    del out[s][:n]
                except BlockingIOError:
                    pass
                except OSError:
                    out[s].clear()
                if not out[s]:
                    sel.modify(s, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                got[s] += chunk
                if not chunk or len(got[s]) >= GREETING_LEN:
                    sel.unregister(s)
                    open_peers.discard(s)
    sel.close()
    return sum(greetings_exact(bytes(got[s]), 1) for s in peers)


def run(binary, tally):
    cgroup = Cgroup(LIMIT, "bigheads")
    wrapper = ()
    if cgroup.dir:
        # The server joins before exec, so all it starts runs under the limit.
        wrapper = cgroup.wrapper()
        where = f"in {cgroup.where()} with {LIMIT >> 20} MiB"
    else:
        where = f"unconfined ({cgroup.why})"
    tally.report(f"bigheads: {PEERS} peers x {VALUE:,}-byte heads, server {where}")
    server = Server(binary, wrapper=wrapper)
    try:
        if not tally.check("[bigheads] server starts and listens", server.wait_listening()):
            return
        peers = []
        for _ in range(PEERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", PORT))
            except BlockingIOError:
                pass
            peers.append(s)
        time.sleep(0.5)
        started = time.monotonic()
        rest = flood(peers)
        tally.report(f"bigheads: heads sent in {time.monotonic() - started:.1f} s; "
                     f"{len(rest)} peers held back by flow control")
        probes_ok, slowest = 0, 0.0
        for _ in range(PROBES):
            if not server.alive():
                break
            try:
                reply, seconds = fetch_once(timeout=10.0)
                probes_ok += greetings_exact(reply, 1)
                slowest = max(slowest, seconds)
            except OSError:
                pass
        tally.check("[bigheads] /hello on fresh connections answered while the big heads are open",
                    probes_ok == PROBES, f"{probes_ok} of {PROBES}")
        tally.report(f"bigheads: slowest /hello meanwhile {slowest * 1000:.1f} ms")
        started = time.monotonic()
        answered = finish(peers, {s: bytes(v) for s, v in rest.items()}, server.alive)
        tally.report(f"bigheads: {answered} of {PEERS} big heads answered in "
                     f"{time.monotonic() - started:.1f} s")
        alive = server.alive()
        peak = peak_rss_kib(server.pid) if alive else None
        charge = cgroup.peak() if cgroup.dir else None
        for s in peers:
            s.close()
        tally.check("[bigheads] server alive after the flood", alive,
                    f"exit status {server.proc.poll()}")
        tally.check("[bigheads] every big head answered", answered == PEERS,
                    f"{answered} of {PEERS}")
        tally.report(f"bigheads: peak RSS {peak} KiB"
                     + (f", cgroup peak charge {charge >> 10} KiB" if charge else ""))
    finally:
        server.stop()
        cgroup.close()
