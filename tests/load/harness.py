"""The server under test as a child process, and the suite's PASS/FAIL tally."""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

PORT = 8090


def raise_nofile():
    """Lifts the soft descriptor limit to the hard one; children inherit it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server:
    """One server process; stderr goes to a file so a full pipe never stalls it."""

    def __init__(self, binary, nofile=None, wrapper=()):
        self.stderr_file = tempfile.NamedTemporaryFile(prefix="hello-load-", suffix=".err")
        limit = None if nofile is None else (nofile, nofile)

        def limit_child():
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, limit)

        self.proc = subprocess.Popen(
            [*wrapper, binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.stderr_file, preexec_fn=limit_child, close_fds=True)
        self.pid = self.proc.pid

    def wait_listening(self, timeout=30.0):
        """True once the server answers /hello. A connect alone is not enough:
        the socket listens before the event loops are made, and what is read
        off the server (its engine, its descriptors) must see them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    reply = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        reply += chunk
                if reply.endswith(b"hello from GO!!!\n"):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stderr_text(self):
        with open(self.stderr_file.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def engine(self):
        """The engine serving, read off the descriptors: io_uring loops hold rings."""
        for name in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                if os.readlink(f"/proc/{self.pid}/fd/{name}") == "anon_inode:[io_uring]":
                    return "io_uring"
            except OSError:
                pass
        return "epoll"

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def settle_fds(self, target, timeout=5.0):
        """Polls the descriptor count until it drops to `target` or time runs out."""
        deadline = time.monotonic() + timeout
        count = self.fd_count()
        while count > target and time.monotonic() < deadline:
            time.sleep(0.1)
            count = self.fd_count()
        return count

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def io_uring_serves(binary):
    """True when the server, asked for io_uring, gets it on this machine."""
    server = Server(binary)
    try:
        return server.wait_listening() and server.engine() == "io_uring"
    finally:
        server.stop()


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        print(f"{'PASS' if ok else 'FAIL'}: {name}{' - ' + detail if detail else ''}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    @staticmethod
    def report(text):
        print(f"  {text}", flush=True)
