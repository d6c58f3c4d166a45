"""Floods of legal connections against a server in a memory cgroup of its own.

Each flood (flood.py) runs on a fresh server on 2 CPUs with a descriptor limit
of 20,000, in a memory cgroup (v2 where the hierarchy is writable, else v1
with its TCP accounting on, so that the sockets' buffers count as v2 charges
them): small unfinished heads, partial POST bodies, a mix with idle
connections and never-reading pipelines, and never-reading pipelines in
64 MiB; idle connections in 24 MiB, and in 64 MiB up to the descriptor limit.
Checks, per flood: the server lives (no OOM kill); what the cgroup charged
stays within its limit; every connection that sent a whole request got its
greeting; a fresh GET /hello is answered while the flood holds where idle
connections can give way, and in every case once the flood has left. Reports
the connections held and the peak charge. Where no cgroup can be made the
case says so and runs nothing.
"""

import os
import time

import flood
from harness import PORT, Server
from memcg import Cgroup

MiB = 1 << 20
NOFILE = 20000
FLOODS = [
    # name, kind, connections, cgroup limit, fresh clients answered while it holds
    ("head", "head", 15000, 64 * MiB, False),
    ("post", "post", 15000, 64 * MiB, False),
    ("mix", "mix", 18000, 64 * MiB, True),
    ("pipe", "pipe", 18000, 64 * MiB, False),
    ("idle24", "idle", 18000, 24 * MiB, True),
    ("idlefd", "idle", NOFILE - 200, 64 * MiB, True),
]
FLOOD_SECONDS = 12  # bounds the phase that opens the connections
HOLD_SECONDS = 4
LEAVE_SECONDS = 15


def cpus():
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in allowed[:2])


def held_connections(pid):
    """Sockets the server holds, its listening socket aside."""
    n = 0
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        return None
    return max(n - 1, 0)


def run_one(binary, tally, engine, name, kind, count, limit, idle_give_way):
    cgroup = Cgroup(limit, f"flood-{name}", tcp=True)
    if not cgroup.dir:
        tally.report(f"flood {name}: skipped: {cgroup.why}")
        return
    wrapper = (*cgroup.wrapper(), "taskset", "-c", cpus())
    server = Server(binary, nofile=NOFILE, wrapper=wrapper)
    f = None
    try:
        if not tally.check(f"[{engine}] flood {name}: server starts", server.wait_listening()):
            return
        # v2 keeps its own peak; v1 charges the sockets' buffers apart, so the
        # two are added as they stand at each sample.
        f = flood.Flood(kind, count, PORT, sample=None if cgroup.v2 else cgroup.usage)
        started = time.monotonic()
        during = f.run_for(FLOOD_SECONDS)
        during += f.run_for(HOLD_SECONDS, opening=False)
        held = held_connections(server.pid)
        usage = cgroup.usage()
        alive = server.alive()
        f.leave()
        after = f.run_for(LEAVE_SECONDS, opening=False, until_answered=True) if alive else []
        alive = alive and server.alive()
        sent, whole = f.whole()
        peak, tcp = cgroup.peak() if cgroup.v2 else f.peak, cgroup.tcp_peak()
        tally.report(
            f"flood {name} ({kind} x {count:,}, {limit // MiB} MiB, {cgroup.where()}): "
            f"held {held:,} connections, charged {usage / MiB:.1f} MiB at the end, peak "
            f"{peak / MiB:.1f} MiB" + (f" (sockets' buffers at most {tcp / MiB:.1f})" if tcp else "")
            + f"; fresh GET answered {flood.answered(during)} of {len(during)} meanwhile; "
            f"took {time.monotonic() - started:.0f} s")
        kills = cgroup.oom_kills()
        tally.check(f"[{engine}] flood {name}: server alive, never OOM-killed",
                    alive and not kills, f"exit status {server.proc.poll()}, OOM kills {kills}")
        tally.check(f"[{engine}] flood {name}: the charge stayed within the limit",
                    peak is not None and peak <= limit, f"peak {peak} of {limit}")
        tally.check(f"[{engine}] flood {name}: every whole request answered, by the time the "
                    f"flood left", whole == sent, f"{whole} of {sent}")
        if idle_give_way:
            tally.check(f"[{engine}] flood {name}: idle connections gave way to fresh clients",
                        flood.answered(during[-8:]) > 0,
                        f"{flood.answered(during[-8:])} of the last {len(during[-8:])} answered")
        tally.check(f"[{engine}] flood {name}: fresh GET answered once the flood left",
                    flood.answered(after) > 0, f"{len(after)} tried")
    finally:
        if f is not None:
            f.close()
        server.stop()
        cgroup.close()


def run(binary, tally, engine):
    for name, kind, count, limit, idle_give_way in FLOODS:
        run_one(binary, tally, engine, name, kind, count, limit, idle_give_way)
