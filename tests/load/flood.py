"""Floods of legal connections, each holding what a hostile client can make a server hold.

One flood opens `count` connections of one kind as fast as the server takes
them; a twentieth of them (but for idle ones) send a whole GET /hello first
and must get their greeting; a fresh GET /hello goes out every quarter of a
second throughout. Then the flood holds still for a while, and then leaves
(every flood connection closes) and fresh requests must be answered again.
Used by the load suite (case_flood.py) and by the bench, which runs nginx too.

Kinds:
  head  a small unfinished head, 100 to 3,000 bytes
  post  a POST head with Content-Length: 200000 and 10 KB of its body
  idle  nothing sent
  pipe  64 pipelined GET /hello, replies never read
  mix   idle, head, post and pipe in turn
"""

import errno
import selectors
import socket
import time

from clients import GREETING_LEN, greetings_exact

GET = b"GET /hello HTTP/1.1\r\nHost: flood\r\n\r\n"
KINDS = ("head", "post", "idle", "pipe", "mix")
OPEN_PER_TICK = 400  # connections opened per 10 ms, at most
PROBE_EVERY = 0.25
PROBE_TIMEOUT = 5.0
WHOLE_EVERY = 20


def payload(kind, i):
    if kind == "mix":
        kind = ("idle", "head", "post", "pipe")[i % 4]
    if kind == "head":
        return b"GET /hello HTTP/1.1\r\nHost: flood\r\nX-Pad: " + b"a" * (100 + (i * 37) % 2900)
    if kind == "post":
        return b"POST /hello HTTP/1.1\r\nHost: flood\r\nContent-Length: 200000\r\n\r\n" + b"b" * 10000
    if kind == "pipe":
        return GET * 64
    return b""


class Conn:
    __slots__ = ("sock", "out", "whole", "got", "probe", "started", "answered")

    def __init__(self, sock, out, whole=False, probe=False):
        self.sock, self.out, self.whole, self.probe = sock, out, whole, probe
        self.got = bytearray()
        self.started = time.monotonic()
        self.answered = None  # seconds it took, once answered


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    err = s.connect_ex(("127.0.0.1", port))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


class Flood:
    """`sample`, when given, is called every 10 ms or so; `peak` keeps the most it returned."""

    def __init__(self, kind, count, port, sample=None):
        self.kind, self.count, self.port = kind, count, port
        self.sel = selectors.DefaultSelector()
        self.conns = []
        self.probes = []
        self.refused = 0
        self.next_probe = 0.0
        self.sample, self.peak, self.next_sample = sample, 0, 0.0

    def _add(self, conn, events):
        self.sel.register(conn.sock, events, conn)

    def _open_some(self):
        todo = min(OPEN_PER_TICK, self.count - len(self.conns))
        for _ in range(todo):
            i = len(self.conns)
            s = connect(self.port)
            if s is None:
                self.refused += 1
                self.conns.append(None)
                continue
            whole = self.kind != "idle" and i % WHOLE_EVERY == 0
            c = Conn(s, GET if whole else payload(self.kind, i), whole=whole)
            self.conns.append(c)
            if c.out:
                self._add(c, selectors.EVENT_WRITE)

    def _probe(self, now):
        if now < self.next_probe:
            return
        self.next_probe = now + PROBE_EVERY
        s = connect(self.port)
        if s is None:
            return
        c = Conn(s, GET, probe=True)
        self.probes.append(c)
        self._add(c, selectors.EVENT_WRITE)

    def _pump(self, timeout):
        for key, events in self.sel.select(timeout):
            c = key.data
            if events & selectors.EVENT_WRITE and c.out:
                try:
                    n = c.sock.send(c.out)
                    c.out = c.out[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    c.out = b""
                if not c.out:
                    if c.whole or c.probe:
                        self.sel.modify(c.sock, selectors.EVENT_READ, c)
                    else:
                        self.sel.unregister(c.sock)  # holds what it sent, never reads
                continue
            if events & selectors.EVENT_READ:
                try:
                    chunk = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                c.got += chunk
                if not chunk or len(c.got) >= GREETING_LEN:
                    if greetings_exact(bytes(c.got[:GREETING_LEN]), 1):
                        c.answered = time.monotonic() - c.started
                    self.sel.unregister(c.sock)
                    if c.probe:
                        c.sock.close()

    def _expire_probes(self, now):
        for c in self.probes:
            if c.answered is None and c.sock.fileno() >= 0 and now - c.started > PROBE_TIMEOUT:
                try:
                    self.sel.unregister(c.sock)
                except (KeyError, ValueError):
                    pass
                c.sock.close()

    def run_for(self, seconds, opening=True, probing=True, until_answered=False):
        """Opens, sends and probes for `seconds`; with `until_answered`, stops at the first
        probe answered in this call. Returns the probes of this call."""
        first = len(self.probes)
        end = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if opening and len(self.conns) < self.count:
                self._open_some()
            if probing:
                self._probe(now)
            if self.sample is not None and now >= self.next_sample:
                self.next_sample = now + 0.01
                self.peak = max(self.peak, self.sample() or 0)
            self._pump(0.01)
            self._expire_probes(now)
            mine = self.probes[first:]
            if until_answered and any(p.answered is not None for p in mine) and self.whole_done():
                break
        return self.probes[first:]

    def all_sent(self):
        return len(self.conns) >= self.count and all(c is None or not c.out for c in self.conns)

    def whole(self):
        """(sent, answered) of the connections that sent a whole request."""
        w = [c for c in self.conns if c is not None and c.whole]
        return len(w), sum(1 for c in w if c.answered is not None)

    def whole_done(self):
        sent, done = self.whole()
        return done == sent

    def leave(self):
        """Closes every flood connection but those that sent a whole request, which may
        still wait in the listen queue for their turn."""
        for c in self.conns:
            if c is None or (c.whole and c.answered is None):
                continue
            try:
                self.sel.unregister(c.sock)
            except (KeyError, ValueError):
                pass
            c.sock.close()

    def close(self):
        self.leave()
        for c in self.conns + self.probes:
            if c is not None:
                c.sock.close()
        self.sel.close()


def answered(probes):
    return sum(1 for p in probes if p.answered is not None)
