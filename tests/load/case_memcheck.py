"""A short run under valgrind memcheck: good, malformed and abandoned requests, no definite leak.

valgrind still writes its leak summary when SIGTERM ends the server (the default
disposition), so the release binary is run as it is and stopped with SIGTERM once
every client has gone and the delayed closes are over.
"""

import re
import socket
import tempfile
import time

from clients import GET, GREETING_LEN, Peer, exchange, greetings_exact, open_socket, reset_close
from harness import PORT, Server

H = b"Host: load\r\n"
ODD_REQUESTS = [
    b"HEAD /hello HTTP/1.1\r\n" + H + b"\r\n",
    b"GET /hello HTTP/1.0\r\n\r\n",
    b"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n",
    b"GET /nowhere HTTP/1.1\r\n" + H + b"\r\n",
    b"GET /a/../hello HTTP/1.1\r\n" + H + b"\r\n",
    b"GET /" + b"x" * 5000 + b"/../hello HTTP/1.1\r\n" + H + b"\r\n",
    b"OPTIONS * HTTP/1.1\r\n" + H + b"\r\n",
    b"GET * HTTP/1.1\r\n" + H + b"\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n\r\n",
    b"GET /hello HTTP/2.0\r\n" + H + b"\r\n",
    b"GET /hello HTTP/2\r\n" + H + b"\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Bad Name: x\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"X: a\x01b\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"no colon here\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n folded: x\r\n" + H + b"\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    b"GET /hello HTTP/1.1\r\n" + H + b"X: " + b"y" * 1_100_000 + b"\r\n\r\n",
    b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\n",
    b"POST /hello HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello\r\n" + GET,
    b"POST /hello HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + GET,
    b"POST /hello HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
    b"POST /hello HTTP/1.1\r\n" + H + b"Content-Length: 300000\r\n\r\n" + b"p" * 1000,
    b"POST /hello HTTP/1.1\r\n" + H + b"Content-Length: 262144\r\n\r\n" + b"q" * 262144,
    b"POST /hello HTTP/1.1\r\n" + H + b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Expect: something\r\n\r\n",
    b"GET /hello HTTP/1.1\r\n" + H + b"Upgrade: websocket\r\n\r\n",
]


def ask_and_hang_up(payload):
    """Sends, half-closes, and reads until the server closes; returns the reply bytes."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        reply = bytearray()
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except OSError:
            pass
    return bytes(reply)


def run(binary, tally):
    log = tempfile.NamedTemporaryFile(prefix="hello-memcheck-", suffix=".log")
    wrapper = ["valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
               f"--log-file={log.name}"]
    server = Server(binary, wrapper=wrapper)
    try:
        if not tally.check("server starts under valgrind", server.wait_listening(timeout=120)):
            return
        peers = [Peer(open_socket()) for _ in range(20)]
        for p in peers:
            p.ask(GET * 10, 10 * GREETING_LEN)
        exchange(peers, timeout=120)
        good = sum(greetings_exact(bytes(p.got), 10) for p in peers)
        for p in peers:
            p.sock.close()
        replies = [ask_and_hang_up(r) for r in ODD_REQUESTS]
        answered = sum(r.startswith(b"HTTP/1.") for r in replies)
        for _ in range(20):
            s = open_socket()
            time.sleep(0.01)
            try:
                s.send(b"POST /hello HTTP/1.1\r\nHost: load\r\nContent-Length: 50\r\n\r\nabc")
            except OSError:
                pass
            time.sleep(0.05)
            reset_close(s)
        tally.check("200 greetings under valgrind", good == len(peers), f"{good * 10} of 200")
        tally.check("every odd or malformed request gets a reply under valgrind",
                    answered == len(ODD_REQUESTS), f"{answered} of {len(ODD_REQUESTS)}")
        time.sleep(2.0)  # delayed closes and resets are handled
    finally:
        server.stop()
    report = open(log.name, encoding="utf-8", errors="replace").read()
    summary = re.search(r"definitely lost: ([\d,]+) bytes", report)
    errors = re.search(r"ERROR SUMMARY: ([\d,]+) errors", report)
    for line in re.findall(r"==\d+==\s+(?:definitely|indirectly|possibly) lost: .*|"
                           r"==\d+==\s+still reachable: .*|==\d+== ERROR SUMMARY: .*", report):
        tally.report(line.split("== ", 1)[1].strip())
    no_leak = (summary and summary.group(1) == "0") or "no leaks are possible" in report
    if no_leak and errors and errors.group(1) == "0":
        tally.check("memcheck: no definite leak and no memory error", True)
    else:
        print(report[-6000:])
        tally.check("memcheck: no definite leak and no memory error", False)
