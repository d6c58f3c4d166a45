#!/usr/bin/env python3
"""Draws the benchmark's throughput as an SVG chart, with no extra packages.

    chart.py results.tsv > chart.svg     from bench/run.sh's raw results
    chart.py latest.md > chart.svg       from a table report.py wrote

One panel per throughput scenario, each with its own scale (pipelining is
ten times the rest): a bar per server at the median of its runs, a whisker
from the slowest to the fastest run, and the numbers written beside.
"""
import re
import statistics
import sys
from collections import defaultdict
from html import escape

SERVERS = ["hello-server", "nginx"]
COLOURS = {"hello-server": "#2b6cb0", "nginx": "#9c9c9c"}
SCENARIOS = [
    ("a", "(a) keep-alive", "64 conns, 1 in flight"),
    ("b", "(b) pipelined", "256 conns, 16 in flight"),
    ("c", "(c) new connection", "per request, 32 conc."),
]


def from_tsv(path):
    """{scenario: {server: (median, min, max)}} from results.tsv lines."""
    runs = defaultdict(list)
    for line in open(path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 5 and parts[1] == "rps":
            try:
                runs[(parts[0], parts[2])].append(float(parts[4]))
            except ValueError:
                pass
    out = defaultdict(dict)
    for (sc, srv), values in runs.items():
        out[sc][srv] = (statistics.median(values), min(values), max(values))
    return out


def from_markdown(path):
    """The same from the req/s rows of the table: "median (min–max)" cells."""
    number = r"([\d,]+)"
    cell = re.compile(number + r"(?:\s*\(" + number + r"\s*[–-]\s*" + number + r"\))?")
    out = defaultdict(dict)
    for line in open(path, encoding="utf-8"):
        m = re.match(r"\|\s*\(([a-z])\)[^|]*req/s\s*\|([^|]*)\|([^|]*)\|", line)
        if not m:
            continue
        for srv, text in zip(SERVERS, m.groups()[1:]):
            c = cell.search(text)
            if not c:
                continue
            med = float(c.group(1).replace(",", ""))
            lo = float(c.group(2).replace(",", "")) if c.group(2) else med
            hi = float(c.group(3).replace(",", "")) if c.group(3) else med
            out[m.group(1)][srv] = (med, lo, hi)
    return out


def nice_top(v):
    """A round axis maximum at or above v."""
    if v <= 0:
        return 1.0
    mag = 10 ** (len(str(int(v))) - 1)
    for step in (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if step * mag >= v:
            return step * mag
    return 10 * mag


def short(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f} M"
    if v >= 1e3:
        return f"{v / 1e3:.0f} k"
    return f"{v:.0f}"


def render(data, subtitle=""):
    panels = [s for s in SCENARIOS if s[0] in data]
    pw, ph = 250, 300  # panel size
    left, top, bottom = 60, 70, 70
    width = left + len(panels) * (pw + 70) - 50
    height = top + ph + bottom
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="24" font-size="16" font-weight="bold">Requests per second: '
        f"hello-server and nginx on the same cores</text>",
        f'<text x="{left}" y="44" fill="#555">bar: median of runs; whisker: slowest to fastest run'
        f"{escape(subtitle)}</text>",
    ]
    for i, (sc, title, detail) in enumerate(panels):
        x0 = left + i * (pw + 70)
        y0 = top
        rows = data[sc]
        ymax = nice_top(max(v[2] for v in rows.values()))
        scale = (ph - 40) / ymax
        base = y0 + ph - 20
        # axis and grid: five steps
        for k in range(6):
            v = ymax * k / 5
            y = base - v * scale
            svg.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + pw}" y2="{y:.1f}" stroke="#e5e5e5"/>')
            svg.append(f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end" fill="#555">{short(v)}</text>')
        svg.append(f'<line x1="{x0}" y1="{base}" x2="{x0 + pw}" y2="{base}" stroke="#333"/>')
        bw = 60
        for j, srv in enumerate(SERVERS):
            if srv not in rows:
                continue
            med, lo, hi = rows[srv]
            bx = x0 + 35 + j * (bw + 60)
            cx = bx + bw / 2
            svg.append(
                f'<rect x="{bx}" y="{base - med * scale:.1f}" width="{bw}" height="{med * scale:.1f}" '
                f'fill="{COLOURS[srv]}"><title>{srv}: median {med:,.0f} req/s, '
                f"runs {lo:,.0f} to {hi:,.0f}</title></rect>"
            )
            ylo, yhi = base - lo * scale, base - hi * scale
            svg.append(f'<line x1="{cx}" y1="{ylo:.1f}" x2="{cx}" y2="{yhi:.1f}" stroke="#111" stroke-width="1.5"/>')
            for yy in (ylo, yhi):
                svg.append(f'<line x1="{cx - 8}" y1="{yy:.1f}" x2="{cx + 8}" y2="{yy:.1f}" stroke="#111" stroke-width="1.5"/>')
            svg.append(f'<text x="{cx}" y="{yhi - 6:.1f}" text-anchor="middle" font-weight="bold">{short(med)}</text>')
            svg.append(f'<text x="{cx}" y="{base + 16}" text-anchor="middle">{srv}</text>')
        if all(s in rows for s in SERVERS) and rows["nginx"][0] > 0:
            ratio = rows["hello-server"][0] / rows["nginx"][0]
            svg.append(f'<text x="{x0 + pw / 2}" y="{base + 34}" text-anchor="middle" fill="#555">{ratio:.2f}× nginx</text>')
        svg.append(f'<text x="{x0 + pw / 2}" y="{y0 - 4}" text-anchor="middle" font-weight="bold">{escape(title)}</text>')
        svg.append(f'<text x="{x0 + pw / 2}" y="{base + 52}" text-anchor="middle" fill="#555">{escape(detail)}</text>')
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: chart.py results.tsv|latest.md [SUBTITLE] > chart.svg")
    path = sys.argv[1]
    data = from_markdown(path) if path.endswith(".md") else from_tsv(path)
    if not data:
        sys.exit(f"chart.py: no req/s rows in {path}")
    subtitle = sys.argv[2] if len(sys.argv) == 3 else ""
    if not subtitle and path.endswith(".md"):
        m = re.search(r"^- date: ([^;]+);", open(path, encoding="utf-8").read(), re.M)
        subtitle = f"; run of {m.group(1)}" if m else ""
    sys.stdout.write(render(data, subtitle))


if __name__ == "__main__":
    main()
