#!/usr/bin/env python3
"""Fault and load suite for the release server, inside a private network namespace.

Usage: tests/load/run_load.py [CASE...]
  (cases: idle slow faults exhaustion million nonreading memcheck bigheads flood)
HELLO_BIN overrides the binary (default build/release/hello-server, built when missing).
"""

import importlib
import os
import shutil
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

CASES = ["idle", "slow", "faults", "exhaustion", "million", "nonreading", "memcheck", "bigheads",
         "flood"]
NETNS_MARK = "HELLO_LOAD_IN_NETNS"
ENGINES = ["epoll", "io_uring"]
ENGINE_VARIABLE = "HELLO_IO_ENGINE"  # for tests only


def apt_install(*packages):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=False, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", *packages], check=True, env=env)


def ensure_tools():
    if not shutil.which("ip"):
        apt_install("iproute2")
    if not shutil.which("valgrind"):
        apt_install("valgrind")


def enter_namespace():
    """Re-executes this script in a fresh network namespace with only loopback up."""
    if os.environ.get(NETNS_MARK):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe(unshare[0], [*unshare, "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)


def server_binary():
    binary = os.environ.get("HELLO_BIN", os.path.join(ROOT, "build/release/hello-server"))
    if not os.path.exists(binary):
        subprocess.run(["make", "-C", ROOT, "build"], check=True)
    return os.path.abspath(binary)


def guarded(tally, name, run, *args):
    """Runs a case; an exception becomes a FAIL line instead of ending the suite."""
    try:
        run(*args)
    except Exception:
        traceback.print_exc()
        tally.check(f"{name} ran to its end", False, "exception above")


def run_cases(cases, wanted, binary, tally, engine):
    import harness
    shared = [c for c in ("idle", "slow", "faults", "million") if c in wanted]
    if shared:
        server = harness.Server(binary)
        if tally.check(f"[{engine}] server starts and listens", server.wait_listening()):
            tally.check(f"[{engine}] server runs the engine asked for",
                        server.engine() == engine, f"it runs {server.engine()}")
            for name in shared:
                print(f"== {name} ({engine})", flush=True)
                case_started = time.monotonic()
                guarded(tally, name, cases[name].run, server, tally)
                tally.check(f"[{engine}] server alive after {name}", server.alive())
                tally.report(f"{name} took {time.monotonic() - case_started:.1f} s")
        server.stop()
        extra = server.stderr_text().splitlines()[1:]
        tally.check(f"[{engine}] server wrote nothing to stderr besides the start-up line",
                    not extra, f"{len(extra)} more lines, first: {extra[0][:200]}" if extra else "")
    if "exhaustion" in wanted:
        print(f"== exhaustion ({engine})", flush=True)
        guarded(tally, "exhaustion", cases["exhaustion"].run, binary, tally)
    if "bigheads" in wanted:
        print(f"== bigheads ({engine})", flush=True)
        guarded(tally, "bigheads", cases["bigheads"].run, binary, tally)
    if "flood" in wanted:
        print(f"== flood ({engine})", flush=True)
        guarded(tally, "flood", cases["flood"].run, binary, tally, engine)
    if "nonreading" in wanted:
        # A server of its own: its memory figures are not those of earlier cases.
        print(f"== nonreading ({engine})", flush=True)
        guarded(tally, "nonreading", cases["nonreading"].run, binary, tally, engine)


def main():
    wanted = sys.argv[1:] or CASES
    unknown = [c for c in wanted if c not in CASES]
    if unknown:
        sys.exit(f"unknown case(s): {' '.join(unknown)}; known: {' '.join(CASES)}")
    if not os.environ.get(NETNS_MARK):
        ensure_tools()
        server_binary()  # builds outside the namespace, where the network may be needed
    enter_namespace()

    import harness
    cases = {name: importlib.import_module(f"case_{name}") for name in wanted}

    limit = harness.raise_nofile()
    binary = server_binary()
    tally = harness.Tally()
    print(f"load suite: {binary}, descriptor limit {limit}", flush=True)
    started = time.monotonic()

    # Every case runs on both engines, forced by the test-only variable that
    # the server's children inherit. Memcheck runs once: under valgrind the
    # server always runs epoll (valgrind 3.19 stalls the io_uring engine), and
    # AddressSanitizer covers the io_uring engine's memory instead.
    for engine in ENGINES:
        os.environ[ENGINE_VARIABLE] = engine
        print(f"=== engine {engine}", flush=True)
        if engine == "io_uring" and not harness.io_uring_serves(binary):
            tally.report("io_uring is not available here: the server falls back to epoll; "
                         "the io_uring pass is skipped")
            continue
        run_cases(cases, wanted, binary, tally, engine)
    os.environ[ENGINE_VARIABLE] = "epoll"
    if "memcheck" in wanted:
        print("== memcheck (epoll)", flush=True)
        guarded(tally, "memcheck", cases["memcheck"].run, binary, tally)

    print(f"load suite took {time.monotonic() - started:.0f} s", flush=True)
    print(f"{tally.passed} passed, {tally.failed} failed", flush=True)
    sys.exit(1 if tally.failed else 0)


if __name__ == "__main__":
    main()
