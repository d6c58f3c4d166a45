# Headless Chromium: the page text must be the greeting; its net-log shows what
# it sent and received and must hold no protocol or connection error.

chromium_load() { # chromium_load URL EXPECTED_EXCHANGE...
  local url=$1 profile=$work/chromium-profile-$RANDOM flags
  shift
  flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --disable-quic --disable-breakpad
    --user-data-dir="$profile" --log-net-log="$work/netlog.json")
  [[ $(id -u) == 0 ]] && flags+=(--no-sandbox) # its sandbox refuses to run as root
  HOME=$profile timeout "$BOUND" chromium "${flags[@]}" --dump-dom "$url" >"$work/dom" 2>"$work/chromium.err" ||
    { tail -n 5 "$work/chromium.err"; return 1; }
  "$SYSTEM_PYTHON" - "$work/dom" <<'EOF' || return 1
import re, sys
dom = open(sys.argv[1]).read()
m = re.search(r"<pre[^>]*>(.*?)</pre>", dom, re.S)
sys.exit(0 if m and m.group(1) == "hello from GO!!!\n" else "page: " + dom[:300])
EOF
  "$SYSTEM_PYTHON" "$here/netlog.py" "$work/netlog.json" >"$work/exchange" || return 1
  if grep -q '^error ' "$work/exchange"; then grep '^error ' "$work/exchange"; return 1; fi
  # The exchange must contain the expected lines in this order (favicon aside).
  local got
  got=$(grep -v favicon "$work/exchange" | uniq |
    awk -v first="$1" '$0 == first { on = 1 } on' | head -n $# | tr '\n' '|')
  expect "request and status lines" "$got" "$(printf '%s|' "$@")"
}

if usable chromium; then
  # Besides the page it may ask for /favicon.ico, possibly on a second connection.
  check "chromium headless loads /hello" 1-2 chromium_load "http://$V4/hello" \
    "GET /hello HTTP/1.1" "HTTP/1.1 200 OK"
  # Chromium keeps //hello as it is (it would normalise /a/../hello itself).
  check "chromium headless follows the 301 of //hello" 1-3 chromium_load "http://$V4//hello" \
    "GET //hello HTTP/1.1" "HTTP/1.1 301 Moved Permanently" "GET /hello HTTP/1.1" "HTTP/1.1 200 OK"
fi
