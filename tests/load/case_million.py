"""A million pipelined requests over 100 connections: memory must not grow."""

import time

from clients import GET, GREETING_LEN, Peer, exchange, greetings_counted, open_socket

CONNECTIONS = 100
BATCH = 1_000  # pipelined requests per connection per round
ROUNDS = 10  # 100 x 1,000 x 10 = 1,000,000 requests
WARM_UP_ROUNDS = 2
ALLOWED_GROWTH_KIB = 4096


def serve_rounds(rounds):
    """Returns the number of wrong or missing batches."""
    peers = [Peer(open_socket()) for _ in range(CONNECTIONS)]
    wrong = 0
    for _ in range(rounds):
        for p in peers:
            p.ask(GET * BATCH, BATCH * GREETING_LEN)
        exchange(peers, timeout=60)
        wrong += sum(not greetings_counted(bytes(p.got), BATCH) for p in peers)
    for p in peers:
        p.sock.close()
    return wrong


def run(server, tally):
    wrong = serve_rounds(WARM_UP_ROUNDS)
    time.sleep(0.5)
    rss_before = server.rss_kib()
    start = time.monotonic()
    wrong += serve_rounds(ROUNDS)
    seconds = time.monotonic() - start
    time.sleep(0.5)
    rss_after = server.rss_kib()
    total = CONNECTIONS * BATCH * ROUNDS
    tally.report(f"{total} requests over {CONNECTIONS} connections in {seconds:.1f} s "
                 f"({total / seconds:.0f}/s as this client drives it)")
    tally.report(f"server RSS {rss_before} KiB before, {rss_after} KiB after "
                 f"({rss_after - rss_before:+d} KiB)")
    tally.check("a million pipelined requests all get greetings", wrong == 0,
                f"{wrong} wrong batches")
    tally.check("RSS after a million requests within 4 MiB or 10% of before",
                rss_after - rss_before < max(ALLOWED_GROWTH_KIB, rss_before // 10))
