"""Descriptor exhaustion: a server under a low RLIMIT_NOFILE and more peers than it may hold."""

import re
import time

from clients import GET, GREETING_LEN, Peer, exchange, fetch_once, greetings_exact, open_socket
from harness import Server

EXTRA_PEERS = 40  # connection attempts beyond what the limit allows
HOLD_SECONDS = 3.5  # long enough for 5ms ... 640ms and two 1s back-offs
LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:8090: "
                  r"accept4: too many open files; retrying in (\d+ms|1s)")
DOUBLING = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]


def idle_descriptors(binary):
    """Descriptors a freshly started server holds, so the limit leaves room to serve."""
    probe = Server(binary)
    try:
        if not probe.wait_listening():
            return None
        time.sleep(0.3)  # the connection of wait_listening is closed by now
        return probe.fd_count()
    finally:
        probe.stop()


def backoffs(stderr):
    """The back-off of every log line, or None when some line is not in the exact format."""
    lines = stderr.splitlines()
    if not lines or lines[0] != "listening on 0.0.0.0:8090":
        return None
    found = []
    for line in lines[1:]:
        m = LINE.fullmatch(line)
        if not m:
            return None
        found.append(m.group(1))
    return found


def follows_rules(values):
    """Each back-off doubles the one before, capped at 1s, or restarts at 5ms."""
    for before, now in zip(values, values[1:]):
        step = DOUBLING[min(DOUBLING.index(before) + 1, len(DOUBLING) - 1)]
        if now not in (step, "5ms"):
            return False
    return not values or values[0] == "5ms"


def contains_run(values, run):
    return any(values[i:i + len(run)] == run for i in range(len(values) - len(run) + 1))


def run(binary, tally):
    idle = idle_descriptors(binary)
    if not tally.check("descriptors of an idle server measured", idle is not None):
        return
    limit = max(64, idle + 24)
    server = Server(binary, nofile=limit)
    try:
        if not tally.check(f"server starts under RLIMIT_NOFILE {limit}", server.wait_listening()):
            return
        time.sleep(0.2)
        peers = [Peer(open_socket()) for _ in range(limit + EXTRA_PEERS)]
        for p in peers:
            p.ask(GET, GREETING_LEN)
        exchange(peers, timeout=HOLD_SECONDS)
        answered = [p for p in peers if greetings_exact(bytes(p.got), 1)]
        waiting = [p for p in peers if not p.got and not p.eof and not p.error]
        held_values = backoffs(server.stderr_text())
        tally.report(f"{len(peers)} peers under limit {limit} ({idle} descriptors idle): "
                     f"{len(answered)} answered, {len(waiting)} waiting in the backlog")
        tally.report(f"back-offs logged while held: {' '.join(held_values or ['(bad format)'])}")
        tally.check("peers within the limit are answered, the rest wait unharmed",
                    bool(answered) and len(answered) + len(waiting) == len(peers))
        # A descriptor freed in the first moments (the server closing a
        # connection of the start-up check late) lets one accept succeed and
        # rightly restarts the back-off at 5ms; the full doubling run must
        # still follow.
        tally.check("back-off lines in the exact format: 5ms doubling to a 1s cap",
                    held_values is not None and follows_rules(held_values)
                    and contains_run(held_values, DOUBLING + ["1s"]),
                    f"{len(held_values or [])} lines")

        for p in answered:
            p.sock.close()
        exchange(waiting, timeout=5)
        served = sum(greetings_exact(bytes(p.got), 1) for p in waiting)
        tally.report(f"after {len(answered)} peers left, {served} waiting peers were answered")
        tally.check("waiting peers are served once others go away", served > 0)
        for p in waiting:
            p.sock.close()
        time.sleep(0.5)
        try:
            reply, _ = fetch_once(timeout=5)
            fresh = greetings_exact(reply, 1)
        except OSError:
            fresh = False
        tally.check("a fresh connection is served once all peers left", fresh)
        all_values = backoffs(server.stderr_text())
        tally.check("every log line keeps the format and back-off rules",
                    all_values is not None and follows_rules(all_values),
                    f"{len(all_values or [])} lines")
        tally.check("server alive after descriptor exhaustion", server.alive())
    finally:
        server.stop()
