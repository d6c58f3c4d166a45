#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets: realistic requests and the edge
cases of the connection rules, and chunked bodies. Usage: seeds.py HEAD_DIR
CONN_DIR CHUNKED_DIR. The committed corpus is these seeds plus fuzzing finds,
minimized with -merge=1."""
import hashlib
import os
import sys

H = b"Host: x\r\n"


def req(line, *fields, body=b""):
    return line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


def chunk(data, ext=b""):
    return b"%x%s\r\n%s\r\n" % (len(data), ext, data)


GET = req(b"GET /hello HTTP/1.1", b"Host: x")
heads = [
    GET,
    req(b"GET /hello HTTP/1.0"),
    req(b"GET /hello HTTP/1.0", b"Connection: keep-alive"),
    req(b"HEAD /hello HTTP/1.1", b"Host: x"),
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 5"),
    req(b"GET /hello?a=b&c HTTP/1.1", b"Host: example.com:8090", b"User-Agent: curl/8.0",
        b"Accept: */*", b"Accept-Encoding: gzip, deflate"),
    req(b"GET http://example.com/hello HTTP/1.1", b"Host: other"),
    req(b"GET HTTP://Example.COM:80/a/../hello HTTP/1.1", b"Host: x"),
    req(b"GET /a/./b/../../hello HTTP/1.1", b"Host: x"),
    req(b"GET //hello HTTP/1.1", b"Host: x"),
    req(b"GET /hel%6Co HTTP/1.1", b"Host: x"),
    req(b"GET /%zz HTTP/1.1", b"Host: x"),
    req(b"GET mailto:a@b HTTP/1.1", b"Host: x"),
    req(b"CONNECT example.com:443 HTTP/1.1"),
    req(b"CONNECT /hello HTTP/1.1", b"Host: x"),
    req(b"OPTIONS * HTTP/1.1", b"Host: x"),
    req(b"OPTIONS * HTTP/1.1", b"Host: x", b"Content-Length: 3", body=b"abc"),
    req(b"GET * HTTP/1.1", b"Host: x"),
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    req(b"GET /hello HTTP/2.0", b"Host: x"),
    req(b"GET /hello HTTP/0.9", b"Host: x"),
    req(b"GET /hello HTTP/2", b"Host: x"),
    req(b"GET /hello HTTP/1.1000000", b"Host: x"),
    req(b"GET /hello HTTP/1000001.1", b"Host: x"),
    req(b"GET /hello HTTP/1.1"),
    req(b"GET /hello HTTP/1.1", b"Host: a", b"Host: b"),
    req(b"GET /hello HTTP/1.1", b"Host: a b"),
    req(b"GET /hello HTTP/1.1", b"Host:"),
    req(b"GET /hello HTTP/1.1", b"Host: [::1]:8090"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Bad Name: v"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"X: a\x01b"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"X: a\x7fb"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"X: a\x00b"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"no colon"),
    req(b"GET /hello HTTP/1.1", b" Host: x"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"X-Folded: a", b" b", b"\tc"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 1", b" 0"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: gzip"),
    req(b"GET /hello HTTP/1.0", b"Transfer-Encoding: gzip"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked, identity"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: xchunked"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: CHUNKED"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: \tchunked "),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        b"Transfer-Encoding: chunked"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        b"Content-Length: 3"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 3", b"Content-Length: 4"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 3", b"Content-Length: 3"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: +3"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: -1"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 0003"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 9223372036854775808"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 99999999999999999999"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Content-Length: 1 2"),
    req(b"HEAD /hello HTTP/1.1", b"Host: x", b"Content-Length: 5"),
    req(b"HEAD /hello HTTP/1.1", b"Host: x", b"Content-Length: 0"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Expect: 100-continue", b"Content-Length: 10"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Expect: something"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Expect:"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Connection: close"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Connection: Upgrade", b"Upgrade: websocket"),
    req(b"GET /hello HTTP/1.0", b"Connection: keep-alive, close"),
    b"GET /hello HTTP/1.1\nHost: x\n\n",
    b"GET /hello HTTP/1.1\r\nHost: x\rY: z\r\n\r\n",
    b"GET  /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /hello\r\n\r\n",
    b"\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    b"G\x00T /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(32)) + b"\n",
    b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /hello HTTP/1.1\r\nHost: x\r\n" + b"X: y\r\n" * 300 + b"\r\n",
]

body = b"hello"
conns = heads + [
    GET + GET,
    GET + b"\r\n",
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 5", body=body) + b"\r\n" + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 5", body=body) + b"\n\n\n\n" + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=chunk(b"hel") + chunk(b"lo", b";ext=1") + b"0\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=chunk(b"hello") + b"0\r\nTrailer: t\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=b"5\r\nhelloXX0\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=b"fffffffffffffffffff\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=b"-1\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=b"5 ;a=b\r\nhello\r\n0\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=b"5\nhello\n0\n\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 3",
        b"Transfer-Encoding: chunked", body=b"0\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.0", b"Content-Length: 5", b"Transfer-Encoding: chunked",
        b"Connection: keep-alive", body=body) + req(b"GET /hello HTTP/1.0"),
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 300000", body=b"x" * 100),
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 262143", body=b"x" * 50),
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Expect: 100-continue",
        b"Content-Length: 10", body=b"0123456789") + GET,
    req(b"OPTIONS * HTTP/1.1", b"Host: x", b"Expect: 100-continue",
        b"Content-Length: 4", body=b"abcd") + GET,
    req(b"OPTIONS * HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
        body=chunk(b"abc") + b"0\r\n\r\n") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Expect: nope", b"Content-Length: 2",
        body=b"ab") + GET,
    req(b"HEAD /hello HTTP/1.1", b"Host: x") + GET + req(b"HEAD /nothere HTTP/1.1", b"Host: x"),
    req(b"GET /nothere HTTP/1.1", b"Host: x") + req(b"GET /a/../hello HTTP/1.1", b"Host: x")
    + req(b"HEAD /a/../hello HTTP/1.1", b"Host: x"),
    req(b"GET /hello HTTP/1.0", b"Connection: keep-alive") + req(b"GET /hello HTTP/1.0"),
    req(b"GET /hello HTTP/1.1", b"Host: x", b"Connection: close") + GET,
    GET + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    GET + b"\x16\x03\x01\x00\x05hello\n",
    GET + b"GET /hello HTTP/1.1\r\nHost: x\r\n",
    GET + b"GET /hello HTTP/1.1\r\nHo",
    b"GET /hello HTTP/1.1\r\nHost: x\r\nX: " + b"y" * 5000,
    GET + req(b"GET /hello HTTP/1.1", b"Host: x", b"Transfer-Encoding: chunked",
              body=b"0\r\n\r\n") + GET,
]

# Chunked bodies, for the decoder alone: accepted, refused and incomplete.
chunked_bodies = [
    b"5\r\nhello\r\n0\r\n\r\n",
    chunk(b"hel") + chunk(b"lo", b";ext=1") + b"0\r\n\r\n",
    b"5 ; a = b\r\nhello\r\n0\r\n\r\n",
    b"5\t;\ta\t=\tb\r\nhello\r\n0\r\n\r\n",
    b'5;c="d;e"\r\nhello\r\n0\r\n\r\n',
    b'5;c="a\\"b\\\\c";d=e ;f\r\nhello\r\n0 ; g = "h"\r\n\r\n',
    b"00000000000000005\r\nhello\r\n0\r\n\r\n",
    b"7fffffffffffffff\r\nabc",
    b"8000000000000000\r\n",
    b"5\r\nhello\r\n0\r\nX: y\r\n folded\r\nZ:\r\n\r\n",
    b"0\r\nX: \xe9\t\r\n\r\n",
    b"5;\r\nhello\r\n0\r\n\r\n",
    b"5;bad[=x\r\nhello\r\n0\r\n\r\n",
    b"5;a\x00b\r\nhello\r\n0\r\n\r\n",
    b"5;a\rX\r\nhello\r\n0\r\n\r\n",
    b"5 \r\nhello\r\n0\r\n\r\n",
    b"5\nhello\n0\n\n",
    b"0\r\n\n",
    b"0\n\n",
    b"hello",
    b'5;a="b\r\n',
    b"5\r\nhello\rX",
    b"0\r\nX: y\rZ\r\n\r\n",
    b"0\r\n X: y\r\n\r\n",
    b"5;" + b"e" * 4093 + b"\r\nhello\r\n0\r\n\r\n",
    b"0\r\nX: " + b"a" * 4090 + b"\r\n\r\n",
]

TE = b"Transfer-Encoding: chunked"
conns += [
    req(b"POST /hello HTTP/1.1", b"Host: x", b"Content-Length: 6", TE, body=b"0\r\n\r\nX") + GET,
    req(b"POST /hello HTTP/1.1", b"Host: x", TE, b"Content-Length: 40",
        body=b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"),
    req(b"POST /hello HTTP/1.0", b"Connection: keep-alive", TE, b"Content-Length: 5",
        body=b"0\r\n\r\n") + GET,
    req(b"HEAD /hello HTTP/1.0", b"Connection: keep-alive", b"Transfer-Encoding: gzip") + GET,
] + [req(b"POST /hello HTTP/1.1", b"Host: x", TE, body=b) + GET for b in chunked_bodies[:24]]


def write(directory, items):
    os.makedirs(directory, exist_ok=True)
    for data in items:
        name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(sys.argv[1], heads)
    write(sys.argv[2], conns)
    write(sys.argv[3], chunked_bodies)
