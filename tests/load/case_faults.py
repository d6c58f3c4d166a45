"""Peers that reset or vanish mid-head, mid-body and mid-response."""

import time

from clients import GET, Peer, fetch_once, greetings_exact, open_socket, reset_close, wait_connected

PEERS_PER_KIND = 200
HEAD_PART = b"GET /hello HTTP/1.1\r\nHost: load\r\nUser-Ag"
BODY_PART = b"POST /hello HTTP/1.1\r\nHost: load\r\nContent-Length: 100000\r\n\r\n" + b"b" * 5000
CHUNKED_PART = (b"POST /hello HTTP/1.1\r\nHost: load\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"1000\r\n" + b"c" * 3000)
BURST = GET * 20_000  # 2.7 MB of replies: more than the socket buffers hold

KINDS = [
    ("mid-head", HEAD_PART),
    ("mid-body", BODY_PART),
    ("mid-chunked-body", CHUNKED_PART),
    ("mid-response", BURST),
]


def quiet_fd_count(server, timeout=10.0):
    """The descriptor count once it has stopped falling (earlier cases' closes done)."""
    deadline = time.monotonic() + timeout
    last = server.fd_count()
    while time.monotonic() < deadline:
        time.sleep(0.7)  # longer than a delayed close
        now = server.fd_count()
        if now == last:
            return now
        last = now
    return last


def hit(server, payload, reset, peers_per_kind):
    """Opens the peers, sends, and drops them all; returns the server's descriptors meanwhile."""
    peers = [Peer(open_socket()) for _ in range(peers_per_kind)]
    wait_connected(peers, timeout=10)
    for p in peers:
        try:
            p.sock.send(payload)  # as much as the buffers take: never waits
        except OSError:
            pass
    time.sleep(0.2)  # the server is now inside the head, the body or its writes
    held = server.fd_count()
    for p in peers:
        if reset:
            reset_close(p.sock)
        else:
            p.sock.close()
    return held


def run(server, tally, peers_per_kind=PEERS_PER_KIND):
    before = quiet_fd_count(server)
    peak = before
    for kind, payload in KINDS:
        for reset in (True, False):
            count = peers_per_kind if kind != "mid-response" else peers_per_kind // 4
            peak = max(peak, hit(server, payload, reset, count))
    after = server.settle_fds(before, timeout=10)
    tally.report(f"server descriptors: {before} before, up to {peak} during, {after} after "
                 f"resets and vanishing peers")
    tally.check("server alive after resets and vanishing peers", server.alive())
    tally.check("no descriptor leaked by resets and vanishing peers", after == before,
                f"{after - before:+d}")
    try:
        reply, _ = fetch_once()
        ok = greetings_exact(reply, 1)
    except OSError:
        ok = False
    tally.check("server answers after resets and vanishing peers", ok)
