"""Python standard-library clients against the server: python_clients.py CHECK.

Exits non-zero with the reason when the client saw anything but the expected
replies; http.client raises on any protocol error it detects.
"""
import http.client
import sys
import urllib.error
import urllib.request

GREETING = b"hello from GO!!!\n"
TIMEOUT = 30


def expect(what, got, want):
    if got != want:
        sys.exit(f"{what}: got {got!r}, expected {want!r}")


def http_client_keepalive(host):
    # Three requests, one connection: GET, HEAD, then GET again.
    conn = http.client.HTTPConnection(host, 8090, timeout=TIMEOUT)
    for method in ("GET", "HEAD", "GET"):
        conn.request(method, "/hello")
        resp = conn.getresponse()
        body = resp.read()
        expect(f"{method} status", resp.status, 200)
        expect(f"{method} version", resp.version, 11)
        expect(f"{method} Content-Length", resp.getheader("Content-Length"), "17")
        expect(f"{method} Content-Type", resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        expect(f"{method} body", body, GREETING if method == "GET" else b"")
        expect(f"{method} will close", resp.will_close, False)
    conn.close()


def http_client_not_found():
    conn = http.client.HTTPConnection("127.0.0.1", 8090, timeout=TIMEOUT)
    conn.request("GET", "/nothing")
    resp = conn.getresponse()
    expect("status", resp.status, 404)
    expect("body", resp.read(), b"404 page not found\n")
    conn.request("POST", "/hello", body=b"x" * 1000)
    resp = conn.getresponse()
    expect("POST status", resp.status, 200)
    expect("POST body", resp.read(), GREETING)
    conn.close()


def urllib_get():
    with urllib.request.urlopen("http://127.0.0.1:8090/hello", timeout=TIMEOUT) as resp:
        expect("status", resp.status, 200)
        expect("body", resp.read(), GREETING)


def urllib_redirect():
    # urllib follows the 301 of //hello on a new connection (it sends Connection: close).
    with urllib.request.urlopen("http://[::1]:8090//hello", timeout=TIMEOUT) as resp:
        expect("status", resp.status, 200)
        expect("final url", resp.geturl(), "http://[::1]:8090/hello")
        expect("body", resp.read(), GREETING)


def urllib_not_found():
    try:
        urllib.request.urlopen("http://127.0.0.1:8090/HELLO", timeout=TIMEOUT)
    except urllib.error.HTTPError as err:
        expect("status", err.code, 404)
        expect("body", err.read(), b"404 page not found\n")
        return
    sys.exit("no HTTPError for /HELLO")


CHECKS = {
    "http.client-v4": lambda: http_client_keepalive("127.0.0.1"),
    "http.client-v6": lambda: http_client_keepalive("::1"),
    "http.client-404-post": http_client_not_found,
    "urllib-get": urllib_get,
    "urllib-redirect": urllib_redirect,
    "urllib-404": urllib_not_found,
}

if __name__ == "__main__":
    CHECKS[sys.argv[1]]()
