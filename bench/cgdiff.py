#!/usr/bin/env python3
"""Per-request callgrind profile: the per-function difference between two
callgrind runs that differ by N requests, divided by N, so start-up and
shut-down cancel out.

  cgdiff.py BASE.out MORE.out N TITLE [TOP]
"""
import re
import subprocess
import sys
from collections import defaultdict

base_file, more_file, n, title = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
top = int(sys.argv[5]) if len(sys.argv) > 5 else 25

# The server's namespaces, one per layer, and the standard library's: a name
# that starts with one is a function, not "file:function".
NAMESPACES = ("io::", "http::", "memo::", "conn::", "process::", "std::")

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)$")


def short(name):
    # "file:function(args) [clone ..] [object]" -> "function [object]"
    obj = ""
    m = re.search(r"\s\[([^\]]*)\]$", name)
    if m:
        obj = m.group(1).rsplit("/", 1)[-1]
        name = name[: m.start()]
    if ":" in name and not name.startswith(NAMESPACES):
        head, rest = name.split(":", 1)
        if "/" in head or head == "???" or head.endswith((".S", ".c", ".cpp", ".h", ".hpp")):
            name = rest
    name = re.sub(r"::_ZN\S*Frame\*\)", ")", name)
    # drop argument lists, keep clone marks short
    out, depth = [], 0
    for ch in name:
        if ch == "(":
            depth += 1
            if depth == 1:
                out.append("()")
            continue
        if ch == ")":
            depth -= 1
            continue
        if depth == 0:
            out.append(ch)
    name = "".join(out).replace(" [clone .lto_priv.0]", "").replace(" [clone .constprop.0]", "")
    name = re.sub(r"conn::Connection<io::\w+Stream>::", "Connection::", name)
    name = name.strip()
    if len(name) > 100:
        name = name[:97] + "..."
    return f"{name} [{obj}]" if obj else name


def functions(path):
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100", "--inclusive=no", "--auto=no", path],
        capture_output=True, text=True, check=True,
    ).stdout
    costs = defaultdict(int)
    total = None
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        value, name = int(m.group(1).replace(",", "")), m.group(2).strip()
        if name.startswith("PROGRAM TOTALS"):
            total = value
            continue
        costs[short(name)] += value
    return total, costs


tb, base = functions(base_file)
tm, more = functions(more_file)
diff = {k: (more.get(k, 0) - base.get(k, 0)) / n for k in set(base) | set(more)}
per_req = (tm - tb) / n
print(f"### {title}: {per_req:,.0f} instructions per request")
print()
print("| Ir/request | share | function [object] |")
print("| ---: | ---: | --- |")
shown = 0.0
for name, v in sorted(diff.items(), key=lambda kv: -kv[1])[:top]:
    if v < 0.5:
        break
    shown += v
    print(f"| {v:,.0f} | {100 * v / per_req:.1f}% | `{name}` |")
print(f"| {per_req - shown:,.0f} | {100 * (per_req - shown) / per_req:.1f}% | (the rest) |")
print()
