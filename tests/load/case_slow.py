"""1,000 peers dribbling their heads a byte at a time beside clients at full speed."""

import heapq
import multiprocessing
import random
import socket
import time

from clients import (GET, GREETING_LEN, Peer, exchange, fetch_once, greetings_exact, open_socket,
                     wait_connected)
from harness import PORT

DRIBBLERS = 1_000
HEAD = b"GET /hello HTTP/1.1\r\nHost: load\r\nUser-Agent: dribbling-peer\r\n\r\n"
BYTE_GAP = (0.020, 0.050)  # seconds between two bytes of one dribbler
PROBE_LIMIT = 20_000  # requests, bounding the probe whatever happens


def probe(stop, results):
    """Other clients: keep-alive GETs, and a fresh connection for every tenth."""
    keep_alive, fresh, wrong = [], [], 0
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(PROBE_LIMIT):
        if stop.is_set():
            break
        if i % 10 == 9:
            reply, seconds = fetch_once()
            fresh.append(seconds)
        else:
            start = time.perf_counter()
            s.sendall(GET)
            reply = b""
            while len(reply) < GREETING_LEN:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            keep_alive.append(time.perf_counter() - start)
        wrong += not greetings_exact(reply, 1)
        time.sleep(0.002)
    s.close()
    results.put((keep_alive, fresh, wrong))


def percentiles(samples):
    if not samples:
        return "no samples"
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000
    return f"p50 {pick(0.50):.2f} ms, p99 {pick(0.99):.2f} ms over {len(ordered)}"


def start_probe():
    ctx = multiprocessing.get_context("fork")
    stop, results = ctx.Event(), ctx.Queue()
    proc = ctx.Process(target=probe, args=(stop, results))
    proc.start()
    return proc, stop, results


def finish_probe(proc, stop, results):
    stop.set()
    keep_alive, fresh, wrong = results.get(timeout=60)
    proc.join(10)
    return keep_alive, fresh, wrong


def dribble(peers, deadline):
    """Sends each peer's head one byte at a time at random gaps."""
    rng = random.Random(8090)
    due = [(time.monotonic() + rng.uniform(*BYTE_GAP), i) for i in range(len(peers))]
    heapq.heapify(due)
    while due and time.monotonic() < deadline:
        at, i = due[0]
        wait = at - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        heapq.heappop(due)
        p = peers[i]
        try:
            p.sock.send(p.out[:1])
            p.out = p.out[1:]
        except OSError as e:
            p.error, p.out = e, b""
        if p.out:
            heapq.heappush(due, (at + rng.uniform(*BYTE_GAP), i))


def run(server, tally):
    proc, stop, results = start_probe()
    time.sleep(2.0)
    keep_alive, fresh, wrong_alone = finish_probe(proc, stop, results)
    tally.report(f"alone: keep-alive {percentiles(keep_alive)}; fresh {percentiles(fresh)}")

    peers = [Peer(open_socket()) for _ in range(DRIBBLERS)]
    unconnected = wait_connected(peers, timeout=10)
    for p in peers:
        p.out, p.expect = HEAD, GREETING_LEN
    proc, stop, results = start_probe()
    start = time.monotonic()
    dribble(peers, deadline=start + 30)
    tally.report(f"{DRIBBLERS} dribblers sent {len(HEAD)}-byte heads in {time.monotonic() - start:.1f} s")
    exchange(peers, timeout=10)
    keep_alive, fresh, wrong = finish_probe(proc, stop, results)
    tally.report(f"beside dribblers: keep-alive {percentiles(keep_alive)}; fresh {percentiles(fresh)}")

    tally.check("other clients get exact greetings beside the dribblers",
                wrong == 0 and wrong_alone == 0 and bool(keep_alive and fresh),
                f"{wrong + wrong_alone} wrong")
    failed = sum(not greetings_exact(bytes(p.got), 1) for p in peers)
    tally.check("every dribbler connects", not unconnected, f"{len(unconnected)} failed")
    tally.check("every dribbler gets the exact greeting", failed == 0, f"{failed} wrong or missing")
    for p in peers:
        p.sock.close()
