#!/usr/bin/env python3
"""Turns bench/run.sh's results.tsv into the markdown table.

Input lines: scenario <TAB> metric <TAB> server <TAB> run <TAB> value.
Each cell is the median over runs, with the spread (min-max) beside it.
"""
import math
import statistics
import sys
from collections import defaultdict

path, meta = sys.argv[1], sys.argv[2]
data = defaultdict(list)
for line in open(path):
    parts = line.rstrip("\n").split("\t")
    if len(parts) != 5:
        continue
    sc, metric, srv, _run, value = parts
    try:
        data[(sc, metric, srv)].append(float(value))
    except ValueError:
        pass

HS, NG = "hello-server", "nginx"

# scenario, metric, label, unit format, goal: (kind, threshold) or None
ROWS = [
    ("a", "rps", "(a) keep-alive, 64 conns, 1 in flight: req/s", "{:,.0f}", ("ratio>=", 1.3)),
    ("a", "p99_ms", "(a) p99 latency, ms", "{:.2f}", None),
    ("b", "rps", "(b) keep-alive, 256 conns, pipeline 16: req/s", "{:,.0f}", ("ratio>=", 3.0)),
    ("b", "p99_ms", "(b) p99 latency of a 16-request batch, ms", "{:.2f}", None),
    ("c", "rps", "(c) new connection per request, 32 conc.: req/s", "{:,.0f}", ("ratio>=", 1.3)),
    ("c", "p99_ms", "(c) p99 latency, ms", "{:.2f}", None),
    ("d", "rss_per_conn_B", "(d) RSS per idle keep-alive conn, bytes", "{:,.0f}", ("value<=", 2048)),
    ("d", "fresh_p50_ms", "(d) fresh request while idle held: median, ms", "{:.3f}", None),
    ("d", "fresh_max_ms", "(d) fresh request while idle held: max, ms", "{:.3f}", ("value<", 5.0)),
    ("e", "ir_keepalive", "(e) user-space instructions/request, keep-alive", "{:,.0f}", ("ratio<=", 0.5)),
    ("e", "ir_pipelined", "(e) user-space instructions/request, pipelined 16", "{:,.0f}", ("ratio<=", 0.5)),
]


def cell(values, fmt):
    if not values:
        return "–", None
    med = statistics.median(values)
    text = fmt.format(med)
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    return text, med


print("# hello-server vs nginx")
print()
print(meta)
print()
print("Median of runs, spread (min–max) in brackets. Ratio = hello-server / nginx (of medians).")
print()
print("| scenario | hello-server | nginx | ratio | goal | met |")
print("| --- | ---: | ---: | ---: | --- | --- |")
for sc, metric, label, fmt, goal in ROWS:
    hs_text, hs = cell(data.get((sc, metric, HS), []), fmt)
    ng_text, ng = cell(data.get((sc, metric, NG), []), fmt)
    if hs is None and ng is None:
        continue
    ratio = hs / ng if hs is not None and ng not in (None, 0) else None
    ratio_text = f"{ratio:.2f}×" if ratio is not None and not math.isnan(ratio) else "–"
    goal_text, met = "", ""
    if goal:
        kind, thr = goal
        if kind == "ratio>=":
            goal_text, ok = f"≥ {thr}× nginx", ratio is not None and ratio >= thr
        elif kind == "ratio<=":
            goal_text, ok = f"≤ {thr}× nginx", ratio is not None and ratio <= thr
        elif kind == "value<=":
            goal_text, ok = f"≤ {thr:,.0f}", hs is not None and hs <= thr
        else:
            goal_text, ok = f"< {thr}", hs is not None and hs < thr
        met = "yes" if ok else "**no**"
    print(f"| {label} | {hs_text} | {ng_text} | {ratio_text} | {goal_text} | {met} |")

errors = {srv: sum(sum(v) for (sc, m, s), v in data.items() if m == "errors" and s == srv) for srv in (HS, NG)}
print()
print(f"wrk socket errors + non-2xx responses over all runs: hello-server {errors[HS]:.0f}, nginx {errors[NG]:.0f}.")
