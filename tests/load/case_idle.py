"""10,000 keep-alive connections, two requests each, then held idle."""

import time

from clients import GET, GREETING_LEN, Peer, exchange, fetch_once, greetings_exact, open_socket

CONNECTIONS = 10_000
BATCH = 1_000  # stays well inside the listen backlog


def run(server, tally):
    rss_before = server.rss_kib()
    peers, failed = [], 0
    start = time.monotonic()
    for first in range(0, CONNECTIONS, BATCH):
        batch = [Peer(open_socket()) for _ in range(BATCH)]
        for p in batch:
            p.ask(GET * 2, 2 * GREETING_LEN)
        exchange(batch, timeout=30)
        failed += sum(not greetings_exact(bytes(p.got), 2) for p in batch)
        peers += batch
    tally.report(f"{CONNECTIONS} connections x 2 requests in {time.monotonic() - start:.1f} s")
    tally.check("10,000 keep-alive connections each get two exact greetings",
                failed == 0, f"{failed} wrong or missing")

    time.sleep(1.0)  # held idle
    rss_held = server.rss_kib()
    tally.report(f"server RSS {rss_before} KiB before, {rss_held} KiB with {CONNECTIONS} idle; "
                 f"{(rss_held - rss_before) * 1024 / CONNECTIONS:.0f} bytes per idle connection")

    try:
        reply, seconds = fetch_once()
        fresh_ok = greetings_exact(reply, 1)
        tally.report(f"fresh connection GET /hello while {CONNECTIONS} are held: {seconds * 1000:.2f} ms")
    except OSError as e:
        fresh_ok = False
        tally.report(f"fresh connection failed: {e}")
    tally.check("a fresh connection is answered while 10,000 are held", fresh_ok)

    for p in peers:
        p.ask(GET, GREETING_LEN)
    exchange(peers, timeout=60)
    failed = sum(not greetings_exact(bytes(p.got), 1) for p in peers)
    tally.check("every held connection still answers after idling", failed == 0,
                f"{failed} wrong or missing")
    for p in peers:
        p.sock.close()
    time.sleep(1.0)
    tally.report(f"server RSS {server.rss_kib()} KiB once the {CONNECTIONS} have closed")
