"""Summarise a Chromium net-log: netlog.py FILE.

Prints every request line Chromium sent and every status line it received, one
per line, then "error NAME" for each network error that shows a fault of the
server (an HTTP protocol error, or a connection closed or reset under a request).
Errors of Chromium's own attempts to reach the outside world are not faults here.
"""
import json
import sys

# Protocol errors are -300..-399; these connection errors count too.
CONNECTION_FAULTS = {"ERR_CONNECTION_CLOSED", "ERR_CONNECTION_RESET", "ERR_EMPTY_RESPONSE"}

with open(sys.argv[1]) as f:
    text = f.read()
try:
    log = json.loads(text)
except json.JSONDecodeError:
    # Chromium ended before it closed the event list.
    log = json.loads(text.rstrip().rstrip(",") + "]}")
names = {code: name for name, code in log["constants"]["netError"].items()}

for event in log["events"]:
    params = event.get("params", {})
    line = params.get("line")
    if line:
        print(line.strip())
    for header in params.get("headers", []):
        if header.startswith("HTTP/"):
            print(header.strip())
    code = params.get("net_error")
    if isinstance(code, int) and code < 0:
        name = names.get(code, str(code))
        if -399 <= code <= -300 or name in CONNECTION_FAULTS:
            print(f"error {name}")
