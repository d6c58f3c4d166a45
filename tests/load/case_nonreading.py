"""1,000 peers that pipeline requests and never read a reply: the memory the server holds for them.

Each peer writes pipelined GETs for as long as the kernel takes them and never reads, so
every reply it is owed waits in the server or in the kernel. The server must let the
kernel's flow control hold such peers back, as it does for a peer that reads slowly: its
resident memory per peer stays small, and falls back once they leave.
"""

import time

from clients import GET, Peer, fetch_once, greetings_exact, open_socket, wait_connected
from harness import Server

PEERS = 1_000
PAYLOAD = GET * 2_000  # 70 KB per send: more than a socket buffer takes at once
FILL_SECONDS = 20.0  # bound on the filling, whatever happens
QUIET_ROUNDS = 3  # rounds in a row in which no peer got a byte in: everything is full
# Resident memory the server may hold per such peer; the epoll engine needs about 30 KiB
# (its output buffer while the socket is full, and its read buffer).
PER_PEER_LIMIT_KIB = 96
# What may stay once they have left, per peer that was there: mostly freed memory that the
# allocator keeps in its per-thread heaps and the blocks each loop's pool keeps for reuse,
# about 6-25 KiB on either engine; the io_uring engine once kept over 300.
LEFT_PER_PEER_LIMIT_KIB = 64

figures = {}  # engine -> KiB per peer during, for the comparison on the later pass


def fill(peers, deadline):
    """Sends until no peer's socket takes a byte for a few rounds; returns the bytes sent."""
    sent, quiet = 0, 0
    while quiet < QUIET_ROUNDS and time.monotonic() < deadline:
        moved = 0
        for p in peers:
            if p.error:
                continue
            try:
                moved += p.sock.send(PAYLOAD)
            except BlockingIOError:
                pass
            except OSError as e:
                p.error = e
        sent += moved
        quiet = quiet + 1 if moved == 0 else 0
        time.sleep(0.2)  # the server takes what it takes meanwhile
    return sent


def settled_rss(server, seconds=3.0):
    """RSS once it has stopped moving (or after `seconds`)."""
    deadline = time.monotonic() + seconds
    last = server.rss_kib()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = server.rss_kib()
        if abs(now - last) < 256:
            return now
        last = now
    return last


def run(binary, tally, engine):
    server = Server(binary)
    if not tally.check(f"[{engine}] server for the never-reading peers starts", server.wait_listening()):
        return
    try:
        rss_before = settled_rss(server)
        fds_before = server.fd_count()
        peers = [Peer(open_socket()) for _ in range(PEERS)]
        unconnected = wait_connected(peers, timeout=10)
        tally.check(f"[{engine}] every never-reading peer connects", not unconnected,
                    f"{len(unconnected)} failed")
        sent = fill(peers, time.monotonic() + FILL_SECONDS)
        rss_during = settled_rss(server)
        failed = sum(1 for p in peers if p.error)
        try:
            reply, _ = fetch_once()
            answered = greetings_exact(reply, 1)
        except OSError:
            answered = False
        tally.check(f"[{engine}] a fresh connection is answered beside {PEERS} never-reading peers",
                    answered)
        for p in peers:
            p.sock.close()
        time.sleep(1.0)
        rss_after = settled_rss(server, seconds=5.0)
        fds_after = server.settle_fds(fds_before, timeout=10)

        during = (rss_during - rss_before) / PEERS
        left = (rss_after - rss_before) / PEERS
        figures[engine] = during
        tally.report(f"{PEERS} never-reading pipelining peers sent {sent / PEERS / 1024:.0f} KiB each "
                     f"({failed} send errors); server RSS {rss_before} KiB before, {rss_during} KiB "
                     f"with them ({during:.1f} KiB per peer), {rss_after} KiB after they left "
                     f"({left:.1f} KiB per peer stays)")
        tally.check(f"[{engine}] server alive beside never-reading peers", server.alive())
        tally.check(f"[{engine}] every never-reading peer's connection is closed once it left",
                    fds_after == fds_before, f"{fds_after - fds_before:+d} descriptors")
        tally.check(f"[{engine}] memory per never-reading peer stays below {PER_PEER_LIMIT_KIB} KiB",
                    during < PER_PEER_LIMIT_KIB, f"{during:.1f} KiB")
        tally.check(f"[{engine}] memory falls back once the never-reading peers leave",
                    left < LEFT_PER_PEER_LIMIT_KIB, f"{left:.1f} KiB per peer stays")
        if engine != "epoll" and "epoll" in figures:
            # A figure, not a check: the epoll engine's own figure swings by
            # half from run to run on a busy machine (the bench's memory
            # section gives the comparison); the bound above is the check.
            ratio = during / max(figures["epoll"], 1.0)
            tally.report(f"[{engine}] memory per never-reading peer: {ratio:.2f} x the epoll engine's")
    finally:
        server.stop()
        extra = server.stderr_text().splitlines()[1:]
        tally.check(f"[{engine}] server wrote nothing to stderr beside never-reading peers", not extra,
                    extra[0][:200] if extra else "")
