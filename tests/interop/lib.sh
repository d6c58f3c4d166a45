# Helpers for the interop checks: results, the server process, connection counts.
# Sourced by run.sh inside the private network namespace.

readonly GREETING='hello from GO!!!'   # the body is this plus a line feed
readonly PORT=8090
readonly V4=127.0.0.1:$PORT V6=[::1]:$PORT
readonly BOUND=60                      # seconds any one client may take, at most
SYSTEM_PYTHON=/usr/bin/python3
[[ -x $SYSTEM_PYTHON ]] || SYSTEM_PYTHON=python3
passed=0 failed=0 skipped=()
server_pid=

pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }
skip() { echo "SKIP $1: $2"; skipped+=("$1"); }

report_missing() {
  if ((allow_missing)); then
    skip "$1" "client not available (allowed by --allow-missing)"
  else
    fail "$1" "client not available: it could not be installed"
  fi
}

# True when the client can run; missing clients were reported once already.
usable() { command -v "$1" >/dev/null 2>&1; }

finish() {
  ((${#skipped[@]})) && echo "${#skipped[@]} skipped: ${skipped[*]}"
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# Connections accepted so far in this namespace (only our server listens here).
opens() { awk '/^Tcp:/ && ++n == 2 { print $7 }' /proc/net/snmp; }

# The body a file must hold: the greeting and one line feed, nothing else.
is_greeting() { printf '%s\n' "$GREETING" | cmp -s - "$1" || { echo "body: $(head -c 100 "$1" | od -An -c | head -n 3)"; return 1; }; }

wait_listening() {
  local i
  for ((i = 0; i < 200; i++)); do
    # Listening socket on port 8090 (hex 1F9A), state 0A, in either table.
    grep -qs ':1F9A 00000000000000000000000000000000:0000 0A\|:1F9A 00000000:0000 0A' \
      /proc/net/tcp6 /proc/net/tcp && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_server() {
  "$1" 2>"$2" &
  server_pid=$!
  wait_listening "$server_pid"
}

stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
}

# check NAME EXPECTED_CONNECTIONS COMMAND...: COMMAND asserts what the client
# saw (and says why on failure); the connection count is asserted around it.
# EXPECTED is N, or LOW-HIGH where the client's own scheduling may vary it.
check() {
  local name=$1 want=$2 before after got why low high
  shift 2
  low=${want%-*} high=${want#*-}
  before=$(opens)
  why=$("$@" 2>&1)
  local rc=$?
  printf '%s\n' "$why" >"$work/check.out" # for notes printed after the check
  after=$(opens)
  got=$((after - before))
  if ((rc != 0)); then
    fail "$name" "$(echo "$why" | tail -n 5 | tr '\n' ' ')"
  elif ((got < low || got > high)); then
    fail "$name" "used $got connections, expected $want"
  else
    pass "$name ($got connection$( ((got == 1)) || echo s))"
  fi
}

# expect WHAT ACTUAL WANTED: one assertion inside a check command.
expect() {
  [[ $2 == "$3" ]] && return 0
  echo "$1: got '$2', expected '$3'"
  return 1
}

check_server_survived() {
  if kill -0 "$server_pid" 2>/dev/null; then
    pass "server still running after every client"
  else
    fail "server still running after every client" "it exited"
  fi
  # The server logs nothing for well-formed traffic: only the start-up line.
  if [[ $(cat "$1") == "listening on 0.0.0.0:8090" ]]; then
    pass "server log holds only the start-up line"
  else
    fail "server log holds only the start-up line" "$(head -c 300 "$1" | tr '\n' '|')"
  fi
}
