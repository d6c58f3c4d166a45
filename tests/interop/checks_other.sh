# Python, Node.js, wget, the load generators and headless Chromium.

py() { timeout "$BOUND" "$SYSTEM_PYTHON" "$here/python_clients.py" "$1"; }
nodejs() { timeout "$BOUND" node "$here/node_clients.mjs" "$1"; }

if usable "$SYSTEM_PYTHON"; then
  check "python http.client keep-alive GET/HEAD/GET 127.0.0.1" 1 py http.client-v4
  check "python http.client keep-alive GET/HEAD/GET [::1]" 1 py http.client-v6
  check "python http.client 404 then POST on one connection" 1 py http.client-404-post
  check "python urllib.request GET" 1 py urllib-get
  check "python urllib.request follows //hello" 2 py urllib-redirect
  check "python urllib.request 404" 1 py urllib-404
fi

if usable node; then
  check "node fetch GET 127.0.0.1" 1 nodejs fetch-v4
  check "node fetch GET [::1]" 1 nodejs fetch-v6
  # fetch sends the redirected request while the 301's connection is still
  # busy delivering its body, so it usually opens a second one.
  check "node fetch follows //hello" 1-2 nodejs fetch-redirect
  check "node http keepAlive agent: 2 requests, 1 socket, 127.0.0.1" 1 nodejs http-keepalive-v4
  check "node http keepAlive agent: 2 requests, 1 socket, [::1]" 1 nodejs http-keepalive-v6
fi

wget_get() { # wget_get URL
  timeout "$BOUND" wget -nv --tries=1 -S -O "$work/body" "$1" 2>"$work/wget.err" || { cat "$work/wget.err"; return 1; }
  is_greeting "$work/body" || return 1
  grep -q 'HTTP/1.1 200 OK' "$work/wget.err" || { cat "$work/wget.err"; return 1; }
}

if usable wget; then
  check "wget GET" 1 wget_get "http://$V4/hello"
  check "wget GET [::1]" 1 wget_get "http://$V6/hello"
  check "wget follows //hello" 1 wget_get "http://$V4//hello"
fi

# ab: N requests at concurrency C; every one complete, 2xx, 17 bytes.
ab_run() { # ab_run N C [-k]
  timeout "$BOUND" ab -q -n "$1" -c "$2" ${3:-} "http://$V4/hello" >"$work/ab.out" 2>&1 || { tail -n 5 "$work/ab.out"; return 1; }
  local o=$work/ab.out
  grep -q "^Complete requests: *$1\$" "$o" && grep -q '^Failed requests: *0$' "$o" &&
    grep -q '^Document Length: *17 bytes' "$o" && ! grep -q '^Non-2xx responses' "$o" &&
    { [[ -z ${3:-} ]] || grep -q "^Keep-Alive requests: *$1\$" "$o"; } ||
    { grep -E 'requests|Length|Non-2xx' "$o"; return 1; }
}

if usable ab; then
  # ab may open a spare connection or so near the end, at most one per slot.
  check "ab -n 500 -c 4 (HTTP/1.0, a connection per request)" 500-504 ab_run 500 4
  check "ab -k -n 500 -c 4 (keep-alive)" 4 ab_run 500 4 -k
fi

h2load_pipelined() {
  timeout "$BOUND" h2load --h1 -n 2000 -c 4 -m 8 "http://$V4/hello" >"$work/h2load.out" 2>&1 || { tail -n 5 "$work/h2load.out"; return 1; }
  grep -q '^requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored, 0 timeout$' "$work/h2load.out" &&
    grep -q '^status codes: 2000 2xx, 0 3xx, 0 4xx, 0 5xx$' "$work/h2load.out" ||
    { grep -E '^(requests|status codes):' "$work/h2load.out"; return 1; }
}

if usable h2load; then
  check "h2load --h1 -m 8 pipelining, 2000 requests on 4 connections" 4 h2load_pipelined
fi

wrk_short() {
  timeout "$BOUND" wrk -t 2 -c 4 -d 2s "http://$V4/hello" >"$work/wrk.out" 2>&1 || { cat "$work/wrk.out"; return 1; }
  grep -Eq '^ +[1-9][0-9]* requests in ' "$work/wrk.out" &&
    ! grep -Eq 'Socket errors|Non-2xx' "$work/wrk.out" || { cat "$work/wrk.out"; return 1; }
}

if usable wrk; then
  # wrk first opens one connection of its own to test the address.
  check "wrk -c 4 -d 2s keep-alive load" 5 wrk_short
fi

# shellcheck source=checks_chromium.sh
source "$here/checks_chromium.sh"
