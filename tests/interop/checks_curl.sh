# curl checks. Each function asserts status, protocol version, body and the
# connections curl itself counted; check() asserts the server-side count.

curl_run() { timeout "$BOUND" curl -sS --fail-with-body --no-progress-meter "$@"; }

curl_get() { # curl_get ADDRESS EXPECTED_VERSION [curl options...]
  local addr=$1 version=$2 out
  shift 2
  out=$(curl_run -g -o "$work/body" -w '%{http_code} %{http_version} %{num_connects}' "$@" "http://$addr/hello") || return 1
  expect "status version connects" "$out" "200 $version 1" && is_greeting "$work/body"
}

curl_head() {
  local head
  head=$(curl_run -I "http://$V4/hello") || return 1
  head=$(tr -d '\r' <<<"$head")
  expect "status line" "$(head -n 1 <<<"$head")" "HTTP/1.1 200 OK" &&
    grep -qx 'Content-Length: 17' <<<"$head" &&
    grep -qx 'Content-Type: text/plain; charset=utf-8' <<<"$head" ||
    { echo "head: $head"; return 1; }
}

curl_keepalive() {
  local out
  out=$(curl_run -v -o /dev/null -o /dev/null -o /dev/null -w '%{http_code}/%{num_connects} ' \
    "http://$V4/hello" "http://$V4/nothing" "http://$V4/hello" 2>"$work/curl.err")
  # --fail-with-body makes the 404 an error exit; the codes are asserted instead.
  expect "codes/connects" "$out" "200/1 404/0 200/0 " || return 1
  expect "connection reuses" "$(grep -c 'Re-using existing connection' "$work/curl.err")" 2
}

curl_redirect() { # curl_redirect TARGET
  local out
  out=$(curl_run --path-as-is -L -o "$work/body" -w '%{http_code} %{num_redirects} %{url_effective} %{num_connects}' "http://$V4$1") || return 1
  # num_connects counts the whole transfer; one means the redirect reused it.
  expect "status redirects url connects" "$out" "200 1 http://$V4/hello 1" && is_greeting "$work/body"
}

curl_post() {
  local out
  out=$(curl_run -o "$work/body" -w '%{http_code} %{num_connects}' --data-binary 'name=value&x=1' "http://$V4/hello") || return 1
  expect "status connects" "$out" "200 1" && is_greeting "$work/body"
}

# The server never sends 100 Continue for /hello: it answers at once with
# Connection: close; curl may still send the body, and the greeting must arrive.
curl_expect_continue() {
  local out
  head -c 5000 /dev/zero >"$work/upload"
  out=$(curl_run -D "$work/headers" -o "$work/body" -w '%{http_code} %{num_connects}' \
    -H 'Expect: 100-continue' --data-binary @"$work/upload" "http://$V4/hello") || return 1
  expect "status connects" "$out" "200 1" && is_greeting "$work/body" || return 1
  grep -qi '^Connection: close' "$work/headers" || { echo "no Connection: close"; return 1; }
  ! grep -q '^HTTP/1.1 100' "$work/headers" || { echo "unexpected 100 Continue"; return 1; }
}

if usable curl; then
  check "curl HTTP/1.1 GET 127.0.0.1" 1 curl_get "$V4" 1.1
  check "curl HTTP/1.1 GET [::1]" 1 curl_get "$V6" 1.1
  # curl's %{http_version} writes HTTP/1.0 as "1".
  check "curl --http1.0 GET" 1 curl_get "$V4" 1 --http1.0
  check "curl HEAD (-I)" 1 curl_head
  check "curl keep-alive: 3 URLs on one connection" 1 curl_keepalive
  check "curl -L //hello" 1 curl_redirect //hello
  check "curl -L --path-as-is /a/../hello" 1 curl_redirect /a/../hello
  check "curl POST with a body" 1 curl_post
  check "curl Expect: 100-continue with a body" 1 curl_expect_continue
fi
