#!/usr/bin/env python3
"""Draws the benchmark as an SVG chart, with no extra packages.

    chart.py results.tsv > chart.svg      the raw runs (bench/run.sh keeps them as results/latest.tsv)
    chart.py latest.md > chart.svg        the raw runs beside it (latest.tsv) if there, else the report's tables

One row of panels per core split, one panel per scenario, each with its own
scale: (a) keep-alive, (b) pipelined and (c) new-connection req/s, higher is
better, and (f) server CPU time per request at a fixed rate, lower is better;
then one row for what does not depend on the split: (d) RSS per idle
connection and (e) user-space instructions per request, lower is better.
A bar per server at the median of its runs, a whisker from the lowest to the
highest run. The bare reference servers, which do no HTTP work, are drawn as
hatched outlines: they mark the ceiling of each I/O design, not a peer.
"""
import os
import re
import statistics
import sys
from collections import defaultdict
from html import escape

ORDER = ["hs-epoll", "hs-io_uring", "bare-epoll", "bare-io_uring", "nginx", "h2o", "lighttpd"]
NAMES = {
    "hs-epoll": ("hello-server", "epoll"),
    "hs-io_uring": ("hello-server", "io_uring"),
    "bare-epoll": ("bare", "epoll"),
    "bare-io_uring": ("bare", "io_uring"),
    "nginx": ("nginx", ""),
    "h2o": ("h2o", ""),
    "lighttpd": ("lighttpd", ""),
}
COLOURS = {
    "hs-epoll": "#2b6cb0",
    "hs-io_uring": "#63a4e8",
    "bare-epoll": "#2b6cb0",
    "bare-io_uring": "#63a4e8",
    "nginx": "#8c8c8c",
    "h2o": "#b07d2b",
    "lighttpd": "#6b8e23",
}
PANELS = [
    ("a", "rps", "(a) keep-alive req/s", "64 conns, 1 in flight"),
    ("b", "rps", "(b) pipelined req/s", "256 conns, 16 in flight"),
    ("c", "rps", "(c) new connection req/s", "per request, 32 conc."),
    ("f", "cpu_us_per_req", "(f) server CPU µs/request", "fixed rate; lower is better"),
]
# (d) and (e) do not depend on the split: one more row, from the split they ran on.
SHARED_PANELS = [
    ("d", "rss_per_conn_B", "(d) RSS per idle connection, bytes", "held open; lower is better"),
    ("e", "ir_keepalive", "(e) instructions/request, keep-alive", "user space, callgrind; lower is better"),
    ("e", "ir_pipelined", "(e) instructions/request, pipelined", "user space, callgrind; lower is better"),
]
SPLIT_TITLES = {
    "1core": "servers on 1 core, load on 4",
    "half": "servers on half the CPUs, load on the rest",
    "custom": "servers and load on the cores given",
}


def load(path):
    """{split: {(scenario, metric): {server: (median, min, max)}}}, and the meta lines."""
    runs = defaultdict(list)
    meta = {}
    for line in open(path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 3 and parts[0] == "meta":
            meta[parts[1]] = parts[2]
        elif len(parts) == 6:
            split, sc, metric, srv, _run, value = parts
            try:
                runs[(split, sc, metric, srv)].append(float(value))
            except ValueError:
                pass
    out = defaultdict(lambda: defaultdict(dict))
    for (split, sc, metric, srv), values in runs.items():
        for psc, pmetric, *_ in PANELS + SHARED_PANELS:
            if (sc, metric) == (psc, pmetric) and values:
                out[split][(sc, metric)][srv] = (statistics.median(values), min(values), max(values))
    return out, meta


def layout(out, meta):
    """The rows of panels to draw: (title, split, panels)."""
    rows, shared = [], []
    for split in [s for s in meta.get("splits", "").split() if s in out] or sorted(out):
        if not out[split]:
            continue
        cores = meta.get(f"split.{split}", "|").split("|")
        if any(k in out[split] for k in ((p[0], p[1]) for p in PANELS)):
            where = f" (servers on {cores[0]}; load on {cores[-1]})" if cores[0] else ""
            rows.append((SPLIT_TITLES.get(split, split) + where, split, PANELS))
        if any(k in out[split] for k in ((p[0], p[1]) for p in SHARED_PANELS)):
            shared.append(("idle memory and instructions, whatever the split", split, SHARED_PANELS))
    return rows + shared


SERVER_OF_LABEL = {
    "hello-server (epoll)": "hs-epoll",
    "hello-server": "hs-epoll",  # reports from before the engines were told apart
    "hello-server (io_uring)": "hs-io_uring",
    "bare epoll": "bare-epoll",
    "bare io_uring": "bare-io_uring",
    "nginx": "nginx",
    "h2o": "h2o",
    "lighttpd": "lighttpd",
}
SPLIT_OF_HEADING = (("on 1 core", "1core"), ("on half", "half"), ("cores given", "custom"))


def metric_of_row(text):
    """(scenario, metric) a report row shows, or None."""
    m = re.match(r"\(([a-f])\)", text)
    if not m:
        return None
    sc = m.group(1)
    if sc in "abc" and text.rstrip().endswith("req/s"):
        return sc, "rps"
    if sc == "f" and "CPU per request" in text:
        return sc, "cpu_us_per_req"
    if sc == "d" and "RSS per idle" in text:
        return sc, "rss_per_conn_B"
    if sc == "e" and "keep-alive" in text:
        return sc, "ir_keepalive"
    if sc == "e" and "pipelined" in text:
        return sc, "ir_pipelined"
    return None


def number(text):
    """85.5k, 1.34M, 363,990 -> a float."""
    m = re.fullmatch(r"\s*([\d.,]+)\s*([kM]?)\s*", text)
    if not m:
        return None
    return float(m.group(1).replace(",", "")) * {"": 1, "k": 1e3, "M": 1e6}[m.group(2)]


def load_markdown(path):
    """The same as load(), from the tables of a report (this one's or an earlier one's)."""
    out = defaultdict(lambda: defaultdict(dict))
    meta, splits = {}, []
    split, header = "half", None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        m = re.match(r"- date: ([^;]+);\s*machine: ([^;]+)", line)
        if m:
            meta["started"], meta["machine"] = m.group(1), m.group(2)
        if line.startswith("#"):
            for key, name in SPLIT_OF_HEADING:
                if key in line:
                    split = name
            continue
        m = re.match(r"Servers on cores ([\d,-]+), load generators .* on cores ([\d,-]+)\.", line)
        if m:
            meta[f"split.{split}"] = f"{m.group(1)}|{m.group(2)}"
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] == "scenario":
            header = [SERVER_OF_LABEL.get(c) for c in cells[1:]]
            continue
        which = metric_of_row(cells[0]) if header else None
        if not which:
            continue
        for srv, text in zip(header, cells[1:]):
            c = re.fullmatch(r"([^(]+?)\s*(?:\(([^–-]+)[–-]([^)]+)\))?", text)
            if srv is None or not c or number(c.group(1)) is None:
                continue
            med = number(c.group(1))
            lo = number(c.group(2)) if c.group(2) else med
            hi = number(c.group(3)) if c.group(3) else med
            out[split][which][srv] = (med, lo, hi)
        if split not in splits and which[0] in "abcf":
            splits.append(split)
    meta["splits"] = " ".join(splits)
    return out, meta


def nice_top(v):
    """A round axis maximum at or above v."""
    if v <= 0:
        return 1.0
    mag = 10.0 ** (len(str(int(v))) - 1) if v >= 1 else 10.0 ** -len(str(int(1 / v)))
    for step in (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if step * mag >= v:
            return step * mag
    return 10 * mag


def short(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f} M"
    if v >= 1e4:
        return f"{v / 1e3:.0f} k"
    if v >= 1e3:
        return f"{v / 1e3:.1f} k"
    if v >= 10:
        return f"{v:.0f}"
    return f"{v:.1f}"


def render(data, rows_of_panels, meta):
    servers = [s for s in ORDER if any(s in p for sp in data.values() for p in sp.values())]
    bw, gap = 32, 20
    pw = max(250, 30 + len(servers) * (bw + gap))
    ph = 230
    left, top = 60, 78
    row_h = ph + 95
    width = left + len(PANELS) * (pw + 70)
    height = top + len(rows_of_panels) * row_h + 10
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
        "<defs>",
        '<pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">'
        '<line x1="0" y1="0" x2="0" y2="6" stroke="#555" stroke-width="1.5"/></pattern>',
        "</defs>",
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="24" font-size="16" font-weight="bold">hello-server beside nginx, h2o and lighttpd, '
        f"on the same cores</text>",
        f'<text x="{left}" y="44" fill="#555">bar: median of runs; whisker: lowest to highest run; '
        f"hatched outline: bare reference server (no HTTP work, the ceiling of its I/O design)</text>",
        f'<text x="{left}" y="60" fill="#555">{escape("run of " + meta.get("started", "?") + "; " + meta.get("machine", ""))}</text>',
    ]
    for r, (row_title, split, panels) in enumerate(rows_of_panels):
        y_row = top + r * row_h
        svg.append(f'<text x="{left}" y="{y_row + 12}" font-size="13" font-weight="bold">{escape(row_title)}</text>')
        for i, (sc, metric, title, detail) in enumerate(panels):
            rows = data[split].get((sc, metric))
            x0 = left + i * (pw + 70)
            base = y_row + 40 + ph - 20
            svg.append(f'<text x="{x0 + pw / 2}" y="{y_row + 34}" text-anchor="middle" font-weight="bold">{escape(title)}</text>')
            svg.append(f'<text x="{x0 + pw / 2}" y="{base + 58}" text-anchor="middle" fill="#555">{escape(detail)}</text>')
            if not rows:
                svg.append(f'<text x="{x0 + pw / 2}" y="{base - ph / 2}" text-anchor="middle" fill="#999">not run</text>')
                continue
            ymax = nice_top(max(v[2] for v in rows.values()))
            scale = (ph - 50) / ymax
            for k in range(6):
                v = ymax * k / 5
                y = base - v * scale
                svg.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + pw}" y2="{y:.1f}" stroke="#e5e5e5"/>')
                svg.append(f'<text x="{x0 - 5}" y="{y + 4:.1f}" text-anchor="end" fill="#555">{short(v)}</text>')
            svg.append(f'<line x1="{x0}" y1="{base}" x2="{x0 + pw}" y2="{base}" stroke="#333"/>')
            for j, srv in enumerate(servers):
                bx = x0 + (pw - len(servers) * (bw + gap) + gap) / 2 + j * (bw + gap)
                cx = bx + bw / 2
                name, engine = NAMES.get(srv, (srv, ""))
                svg.append(f'<text x="{cx}" y="{base + 14}" text-anchor="middle" font-size="8">{escape(name)}</text>')
                if engine:
                    svg.append(f'<text x="{cx}" y="{base + 25}" text-anchor="middle" font-size="8">{escape(engine)}</text>')
                if srv not in rows:
                    continue
                med, lo, hi = rows[srv]
                colour = COLOURS.get(srv, "#444")
                unit = {"f": "µs/request", "d": "bytes", "e": "instructions"}.get(sc, "req/s")
                tip = f"<title>{escape(srv)}: median {med:,.2f} {unit}, runs {lo:,.2f} to {hi:,.2f}</title>"
                y, h = base - med * scale, med * scale
                if srv.startswith("bare-"):
                    svg.append(f'<rect x="{bx}" y="{y:.1f}" width="{bw}" height="{h:.1f}" fill="url(#hatch)" '
                               f'stroke="{colour}" stroke-width="2" stroke-dasharray="4 2">{tip}</rect>')
                else:
                    svg.append(f'<rect x="{bx}" y="{y:.1f}" width="{bw}" height="{h:.1f}" fill="{colour}">{tip}</rect>')
                ylo, yhi = base - lo * scale, base - hi * scale
                svg.append(f'<line x1="{cx}" y1="{ylo:.1f}" x2="{cx}" y2="{yhi:.1f}" stroke="#111" stroke-width="1.2"/>')
                for yy in (ylo, yhi):
                    svg.append(f'<line x1="{cx - 5}" y1="{yy:.1f}" x2="{cx + 5}" y2="{yy:.1f}" stroke="#111" stroke-width="1.2"/>')
                svg.append(f'<text x="{cx}" y="{yhi - 4:.1f}" text-anchor="middle" font-size="9" font-weight="bold">{short(med)}</text>')
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: chart.py results.tsv|latest.md > chart.svg")
    path = sys.argv[1]
    if path.endswith(".md") and os.path.exists(path[:-3] + ".tsv"):
        path = path[:-3] + ".tsv"
    data, meta = load_markdown(path) if path.endswith(".md") else load(path)
    rows = layout(data, meta)
    if not rows:
        sys.exit(f"chart.py: no results in {sys.argv[1]}")
    sys.stdout.write(render(data, rows, meta))


if __name__ == "__main__":
    main()
