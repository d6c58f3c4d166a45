"""Many non-blocking loopback clients driven by one selector, and reply checks."""

import errno
import re
import selectors
import socket
import struct
import time

from harness import PORT

GET = b"GET /hello HTTP/1.1\r\nHost: load\r\n\r\n"
GREETING_LEN = 134
_DATE = rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
GREETING = (rb"HTTP/1\.1 200 OK\r\nDate: " + _DATE +
            rb"\r\nContent-Length: 17\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n")
_GREETING_RE = re.compile(GREETING)


def greetings_exact(data, n):
    """True when `data` is exactly `n` greetings, Date masked."""
    if len(data) != n * GREETING_LEN:
        return False
    return all(_GREETING_RE.fullmatch(data, i * GREETING_LEN, (i + 1) * GREETING_LEN)
               for i in range(n))


def greetings_counted(data, n):
    """A cheap check for large volumes: length, status lines and bodies all add up."""
    return (len(data) == n * GREETING_LEN
            and data.count(b"HTTP/1.1 200 OK\r\nDate: ") == n
            and data.count(b"\r\nContent-Length: 17\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n") == n)


def open_socket(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setblocking(False)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    err = s.connect_ex((host, PORT))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        raise OSError(err, "connect")
    return s


def reset_close(s):
    """Closes with SO_LINGER 0, so the peer gets a reset instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class Peer:
    """One connection: bytes to send and the number of reply bytes awaited."""

    def __init__(self, sock):
        self.sock = sock
        self.out = b""
        self.expect = 0
        self.got = bytearray()
        self.eof = False
        self.error = None

    def ask(self, payload, expect):
        self.out, self.expect, self.got = payload, expect, bytearray()

    def done(self):
        return not self.out and (len(self.got) >= self.expect or self.eof or self.error)


def exchange(peers, timeout, on_reply=None):
    """Sends every peer's bytes and reads its awaited reply, all at once.

    Returns the peers still unfinished when `timeout` seconds ran out.
    `on_reply(peer)` is called as each one completes.
    """
    sel = selectors.DefaultSelector()
    pending = 0
    for p in peers:
        if p.done():
            continue
        sel.register(p.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if p.out else 0), p)
        pending += 1
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, events in sel.select(min(1.0, max(0.0, deadline - time.monotonic()))):
            p = key.data
            if events & selectors.EVENT_WRITE and p.out:
                try:
                    n = p.sock.send(p.out)
                    p.out = p.out[n:]
                except BlockingIOError:
                    pass
                except OSError as e:
                    p.error, p.out = e, b""
                if not p.out:
                    sel.modify(p.sock, selectors.EVENT_READ, p)
            if events & selectors.EVENT_READ:
                try:
                    chunk = p.sock.recv(262144)
                    if chunk:
                        p.got += chunk
                    else:
                        p.eof = True
                except BlockingIOError:
                    pass
                except OSError as e:
                    p.error = e
                    p.out = b""
            if p.done():
                sel.unregister(p.sock)
                pending -= 1
                if on_reply:
                    on_reply(p)
    sel.close()
    return [p for p in peers if not p.done()]


def wait_connected(peers, timeout):
    """Waits until every socket has finished connecting; returns those that failed."""
    sel = selectors.DefaultSelector()
    for p in peers:
        sel.register(p.sock, selectors.EVENT_WRITE, p)
    pending, failed = len(peers), []
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(1.0):
            sel.unregister(key.fileobj)
            pending -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                failed.append(key.data)
    failed += [key.data for key in sel.get_map().values()]
    sel.close()
    return failed


def fetch_once(host="127.0.0.1", timeout=10.0):
    """One fresh connection, one GET; returns (reply bytes, seconds taken)."""
    start = time.perf_counter()
    with socket.create_connection((host, PORT), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(GET)
        data = bytearray()
        while len(data) < GREETING_LEN:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return bytes(data), time.perf_counter() - start
