#!/usr/bin/env python3
"""Turns bench/run.sh's results.tsv into the markdown report.

    report.py results.tsv > latest.md
    report.py --splice latest.md README.md...   puts the report between the
                                                <!-- latest --> markers

Input lines: split <TAB> scenario <TAB> metric <TAB> server <TAB> run <TAB> value,
and "meta <TAB> key <TAB> value" lines with the facts of the run. Each cell is
the median over runs, with the spread (min-max) beside it. Every ratio is of
medians taken in the same run and the same split: to the best peer of that
scenario (the fastest, or the one with the least CPU, memory or instructions),
or to the reference server of the same engine.
"""
import math
import re
import statistics
import sys
from collections import defaultdict

LABELS = {
    "hs-epoll": "hello-server (epoll)",
    "hs-io_uring": "hello-server (io_uring)",
    "bare-epoll": "bare epoll",
    "bare-io_uring": "bare io_uring",
}
PEERS = ("nginx", "h2o", "lighttpd")
SPLIT_TITLES = {
    "1core": "Servers on 1 core, load generators on 4",
    "half": "Servers on half the CPUs, load generators on the other half",
    "custom": "Servers and load generators on the cores given",
    "quota": "CPU quota against pinned CPUs",
}


def label(srv):
    if srv.startswith("nginx-"):
        return f"nginx, worker_connections {srv[6:]}"
    return LABELS.get(srv, srv)


def load(path):
    data = defaultdict(list)
    runs = defaultdict(dict)  # the same values by run number
    meta = {}
    for line in open(path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 3 and parts[0] == "meta":
            meta[parts[1]] = parts[2]
        elif len(parts) == 6:
            split, sc, metric, srv, run, value = parts
            try:
                v = float(value)
            except ValueError:
                continue
            if not math.isnan(v):
                data[(split, sc, metric, srv)].append(v)
                runs[(split, sc, metric, srv)][run] = v
    return data, meta, runs


def fmt_rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.1f}k"
    return f"{v:.0f}"


FORMATS = {
    "rate": fmt_rate,
    "ms": lambda v: f"{v:.2f}",
    "ms3": lambda v: f"{v:.3f}",
    "us": lambda v: f"{v:.1f}",
    "pct": lambda v: f"{v:.0f}",
    "int": lambda v: f"{v:,.0f}",
}


def cell(values, kind):
    if not values:
        return "–"
    f = FORMATS[kind]
    text = f(statistics.median(values))
    if len(values) > 1 and min(values) != max(values):
        text += f" ({f(min(values))}–{f(max(values))})"
    return text


def per_run(r):
    return f" ({r:.2f}× per run)" if r is not None else ""


class Report:
    def __init__(self, data, meta, runs):
        self.data, self.meta, self.runs = data, meta, runs
        self.servers = meta.get("servers", "").split()
        self.engines = [s for s in self.servers if s.startswith("hs-")]
        self.out = []

    def p(self, line=""):
        self.out.append(line)

    def med(self, split, sc, metric, srv):
        v = self.data.get((split, sc, metric, srv))
        return statistics.median(v) if v else None

    def paired(self, split, sc, mine, others, metric="rps", higher_better=True):
        """The median over runs of mine / the best of `others` in that run: the
        servers of one run follow each other within seconds, so drifts in the
        machine's load that move every median cancel out."""
        runs = self.runs
        m = runs.get((split, sc, metric, mine), {})
        ratios = []
        for run, v in m.items():
            got = [runs.get((split, sc, metric, o), {}).get(run) for o in others]
            got = [g for g in got if g]
            if got:
                ratios.append(v / (max(got) if higher_better else min(got)))
        return statistics.median(ratios) if ratios else None

    def best_peer(self, split, sc, metric, higher_better, among=PEERS):
        got = [(self.med(split, sc, metric, p), p) for p in among if p in self.servers]
        got = [(v, p) for v, p in got if v is not None]
        if not got:
            return None, None
        return (max if higher_better else min)(got)

    def table(self, split, rows, servers):
        """rows: (scenario, metric, label, kind); drops rows nobody has."""
        rows = [r for r in rows if any(self.data.get((split, r[0], r[1], s)) for s in servers)]
        if not rows:
            return
        self.p("| scenario | " + " | ".join(label(s) for s in servers) + " |")
        self.p("| --- |" + " ---: |" * len(servers))
        for sc, metric, text, kind in rows:
            cells = [cell(self.data.get((split, sc, metric, s), []), kind) for s in servers]
            self.p(f"| {text} | " + " | ".join(cells) + " |")
        self.p()

    def ratio_cell(self, mine, other, goal=None, higher_better=True, name=""):
        if mine is None or other in (None, 0):
            return "–"
        r = mine / other
        shown = f"{r:.2f}"
        if goal is not None and shown == f"{goal:.2f}" and r != goal:
            shown = f"{r:.3f}"  # so that "0.95× no" cannot be read as a miss at the goal itself
        text = f"{shown}× {name}".rstrip()
        if goal is not None:
            ok = r >= goal if higher_better else r <= goal
            text += " yes" if ok else " **no**"
        return text

    def goals(self, split):
        """Each engine against the bare server of its own I/O design, which
        does no HTTP work: (a) and (b) against the bare server of the same
        engine, (c) against bare epoll for both (a new connection is accepted
        the same way on both engines). The best peer stands beside without a
        goal, with the bare server's own ratio to it: a goal above what the
        bare server itself reaches on this machine would measure the machine,
        not hello-server."""
        if not self.engines:
            return
        rows = []

        def has(sc, metric="rps"):
            return any(self.data.get((split, sc, metric, s)) for s in self.servers)

        def bare_of(e):
            return "bare-" + e[3:]

        for sc, name, ref in (("a", "(a) keep-alive", None), ("b", "(b) pipelined", None),
                              ("c", "(c) new connection per request", "bare-epoll")):
            if not has(sc):
                continue
            cells = []
            for e in self.engines:
                bare = ref or bare_of(e)
                cells.append(self.ratio_cell(self.med(split, sc, "rps", e), self.med(split, sc, "rps", bare), 0.95, True, label(bare))
                             + per_run(self.paired(split, sc, e, [bare])))
            if all(c == "–" for c in cells):
                continue  # no reference server in this run
            whose = label(ref) if ref else "the bare server of the same engine"
            rows.append((f"{name} req/s ≥ 0.95× {whose}", cells))
        if "hs-epoll" in self.engines and self.data.get((split, "f", "cpu_us_per_req", "hs-epoll")):
            ep = self.med(split, "f", "cpu_us_per_req", "hs-epoll")
            cells = [self.ratio_cell(self.med(split, "f", "cpu_us_per_req", e), ep, 1.0, False, label("hs-epoll"))
                     + per_run(self.paired(split, "f", e, ["hs-epoll"], "cpu_us_per_req", False))
                     for e in self.engines]
            rows.append(("(f) CPU per request ≤ 1.0× the epoll engine's", cells))
        peers = [p for p in PEERS if p in self.servers]
        for sc, name in (("a", "(a) keep-alive"), ("b", "(b) pipelined"), ("c", "(c) new connection per request")):
            best, who = self.best_peer(split, sc, "rps", True)
            if best is None:
                continue
            cells = []
            for e in self.engines:
                text = self.ratio_cell(self.med(split, sc, "rps", e), best, None, True, who or "") + per_run(self.paired(split, sc, e, peers))
                bare = bare_of(e)
                bm = self.med(split, sc, "rps", bare)
                if bm is not None:
                    text += f"; {label(bare)} {bm / best:.2f}×"
                cells.append(text)
            rows.append((f"{name} req/s × the best peer (no goal; after the semicolon, the same engine's bare server × that peer)", cells))
        if has("f", "cpu_us_per_req"):
            best, who = self.best_peer(split, "f", "cpu_us_per_req", False)
            cells = [self.ratio_cell(self.med(split, "f", "cpu_us_per_req", e), best, None, True, who or "") for e in self.engines]
            rows.append(("(f) CPU per request × the leanest peer (lower is better; no goal)", cells))
            cells = []
            for e in self.engines:
                bare = bare_of(e)
                cells.append(self.ratio_cell(self.med(split, "f", "cpu_us_per_req", e), self.med(split, "f", "cpu_us_per_req", bare), None, True, label(bare)))
            rows.append(("(f) CPU per request × the bare server of the same engine", cells))
        if not rows:
            return
        self.p("| goal (ratio of medians, this split; in brackets the median of the runs' own ratios) | " + " | ".join(label(e) for e in self.engines) + " |")
        self.p("| --- |" + " --- |" * len(self.engines))
        for name, cells in rows:
            self.p(f"| {name} | " + " | ".join(cells) + " |")
        self.p()

    def shared_goals(self, split):
        rows = []
        if self.data.get((split, "d", "rss_per_conn_B", "nginx")) or any(self.data.get((split, "d", "rss_per_conn_B", e)) for e in self.engines):
            ng = self.med(split, "d", "rss_per_conn_B", "nginx")
            cells = []
            for e in self.engines:
                v = self.med(split, "d", "rss_per_conn_B", e)
                if v is None:
                    cells.append("–")
                    continue
                ok = v <= 512 and (ng is None or v < ng)
                cells.append(f"{v:,.0f} B" + (f" vs nginx {ng:,.0f} B" if ng is not None else "") + (" yes" if ok else " **no**"))
            rows.append(("(d) ≤ 512 B per idle connection, and below nginx", cells))
        for metric, name in (("ir_keepalive", "keep-alive"), ("ir_pipelined", "pipelined")):
            ng = self.med(split, "e", metric, "nginx")
            if ng is None and not any(self.data.get((split, "e", metric, e)) for e in self.engines):
                continue
            cells = [self.ratio_cell(self.med(split, "e", metric, e), ng, 0.5, False, "nginx") for e in self.engines]
            rows.append((f"(e) user-space instructions per request, {name}, ≤ 0.5× nginx", cells))
        if not rows:
            return
        self.p("| goal | " + " | ".join(label(e) for e in self.engines) + " |")
        self.p("| --- |" + " --- |" * len(self.engines))
        for name, cells in rows:
            self.p(f"| {name} | " + " | ".join(cells) + " |")
        self.p()

    def way_ratio(self, srv, metric):
        """Under the quota over pinned, of the medians, and the median of the
        runs' own ratios (the two ways of one run follow each other within
        seconds)."""
        q = self.med("quota", "q-quota", metric, srv)
        p = self.med("quota", "q-pinned", metric, srv)
        rq = self.runs.get(("quota", "q-quota", metric, srv), {})
        rp = self.runs.get(("quota", "q-pinned", metric, srv), {})
        own = [rq[r] / rp[r] for r in rq if rp.get(r)]
        return (q / p if q is not None and p else None), (statistics.median(own) if own else None)

    def quota(self):
        servers = [s for s in self.servers if self.data.get(("quota", "q-quota", "rps", s))]
        if not servers:
            return
        m = self.meta
        wide, pinned, load = (m.get("quota.cpus", "") + "||").split("|")[:3]
        n = m.get("quota.n", "2")
        self.p(f"## CPU quota: {n} CPUs of quota against {n} pinned CPUs")
        self.p()
        self.p(f"Under the quota: the server in a cgroup of its own ({m.get('quota.cgroup', '?')}), its affinity mask cores {wide}, "
               f"as a container with `--cpus {n}` sees it. Pinned: `taskset -c {pinned}`, no quota. Load: `wrk -t {m.get('quota.load', '?')} -c 256 --latency`, "
               f"keep-alive, on cores {load}. nginx runs `worker_processes auto` both ways. The servers and both ways take turns run by run; "
               "in brackets beside a ratio, the median of the runs' own ratios.")
        self.p()
        self.p("| server | processes under the quota / pinned | req/s under the quota | req/s pinned | × | p99 ms under the quota | p99 ms pinned | × | periods throttled, % |")
        self.p("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for srv in servers:
            procs = f"{m.get(f'workers.quota.{srv}.quota', '?')} / {m.get(f'workers.quota.{srv}.pinned', '?')}"
            cells = [procs]
            for metric, kind in (("rps", "rate"), ("p99_ms", "ms")):
                cells.append(cell(self.data.get(("quota", "q-quota", metric, srv), []), kind))
                cells.append(cell(self.data.get(("quota", "q-pinned", metric, srv), []), kind))
                r, own = self.way_ratio(srv, metric)
                cells.append("–" if r is None else f"{r:.2f}" + (f" ({own:.2f})" if own is not None else ""))
            cells.append(cell(self.data.get(("quota", "q-quota", "throttled_pct", srv), []), "pct"))
            self.p(f"| {label(srv)} | " + " | ".join(cells) + " |")
        self.p()
        engines = [e for e in self.engines if e in servers]
        if engines:
            self.p("| goal (ratio of medians; in brackets the median of the runs' own ratios) | " + " | ".join(label(e) for e in engines) + " |")
            self.p("| --- |" + " --- |" * len(engines))
            for metric, name, goal, higher in (("rps", "req/s", 0.9, True), ("p99_ms", "p99", 1.5, False)):
                cells = []
                for e in engines:
                    r, own = self.way_ratio(e, metric)
                    if r is None:
                        cells.append("–")
                        continue
                    ok = r >= goal if higher else r <= goal
                    cells.append(f"{r:.2f}×" + (" yes" if ok else " **no**") + per_run(own))
                self.p(f"| (q) {name} under the quota {'≥' if higher else '≤'} {goal}× pinned | " + " | ".join(cells) + " |")
            self.p()
        errors = {s: sum(sum(v) for (sp, _sc, met, srv), v in self.data.items() if sp == "quota" and met == "errors" and srv == s) for s in servers}
        if any(errors.values()):
            self.p("wrk socket errors + non-2xx responses: " + ", ".join(f"{label(s)} {v:.0f}" for s, v in errors.items()) + ".")
        else:
            self.p("wrk socket errors + non-2xx responses over all runs: 0 for every server.")
        self.p()

    def memory(self):
        splits = sorted({k[0] for k in self.data if k[1].startswith("m-")})
        if not splits:
            return
        split = splits[0]
        m = self.meta
        srv_cpus, _, load_cpus = m.get(f"split.{split}", "|").partition("|")
        conns = m.get("mem.conns", "")
        conns = f"{int(conns):,}" if conns.isdigit() else conns
        self.p("## Memory held for peers (independent of the split)")
        self.p()
        self.p(f"Each run on a fresh server, on the servers' cores of the {split} split ({srv_cpus}), the client on {load_cpus}: "
               f"{m.get('mem.settings', '')}. RSS in MiB: before, with the peers held (1 s after the last byte went in), "
               "the peak (VmHWM) and 1 s after they left. A peer stops when it has sent its cap or the kernel's flow control "
               "holds it back (no byte went out for a second): \"held back\" counts those. \"/hello meanwhile\": 20 fresh "
               "connections while the peers are held, median and max ms (∞: one got no answer in 5 s). \"ended\": held "
               "connections the server answered or closed. Under a memory limit the server runs in a cgroup of its own with "
               "that limit (" + (m.get("mem.limit." + next((x for x in m.get("mem.limits", "").split() if x != "none"), ""), "none made")) + "), "
               "made for the run and removed after it; the cgroup's peak is what the kernel charged it (sockets' memory too, where it counts them).")
        self.p()
        limits = m.get("mem.limits", "none").split()
        for kind, title in (("head", "heads in progress (the last header line never ends)"), ("pipe", "pipelining peers that never read")):
            rows = [(srv, lim) for lim in limits for srv in self.servers if self.data.get((split, f"m-{kind}-{lim}", "rss_before_MiB", srv))]
            if not rows:
                continue
            has = lambda metric: any(self.data.get((split, f"m-{kind}-{lim}", metric, srv)) for srv, lim in rows)
            cols = [("rss_before_MiB", "RSS before", "us"), ("rss_held_MiB", "RSS held", "us"), ("rss_peak_MiB", "peak RSS", "us"),
                    ("rss_after_MiB", "RSS after they left", "us"), ("sent_MiB", "sent, MiB", "us"), ("stalled", "held back", "int"),
                    ("fresh_p50_ms", "/hello meanwhile, median ms", "ms"), ("fresh_max_ms", "max ms", "ms"), ("server_ended", "ended", "int")]
            if has("cgroup_peak_MiB"):
                cols.insert(3, ("cgroup_peak_MiB", "cgroup's peak", "us"))
            if has("oom_kills"):
                cols.append(("oom_kills", "OOM kills", "int"))
            if has("budget_MiB"):
                cols.insert(0, ("budget_MiB", "budget the server computed, MiB", "us"))
            self.p(f"| {conns} {title} | memory limit | " + " | ".join(c[1] for c in cols) + " |")
            self.p("| --- | --- |" + " ---: |" * len(cols))
            for srv, lim in rows:
                sc = f"m-{kind}-{lim}"
                cells = [cell(self.data.get((split, sc, metric, srv), []), kind_).replace("inf", "∞") for metric, _t, kind_ in cols]
                alive = self.data.get((split, sc, "alive", srv), [])
                name = label(srv) + (" **ended**" if alive and min(alive) == 0 else "")
                self.p(f"| {name} | {'none' if lim == 'none' else lim + ' MiB'} | " + " | ".join(cells) + " |")
            self.p()
        for key in sorted(k for k in m if k.startswith("skipped.m-")):
            self.p(f"- {key.split('-', 1)[1]} MiB limit: skipped, {m[key]}.")
        for key in sorted(k for k in m if k.startswith("note.m.")):
            self.p(f"- {label(key.split('.')[-1])}: {m[key]}")
        self.p()

    def flood_cell(self, sc, srv, run):
        """One run of one flood on one server: what became of the server, then
        what it held and charged and how many fresh GETs it answered; whole
        requests and fresh GETs after the flood left only where some went
        unanswered."""
        got = {}
        for (sp, sc_, met, s), by_run in self.runs.items():
            if sp == "flood" and sc_ == sc and s == srv and run in by_run:
                got[met] = by_run[run]
        if "alive" not in got:
            return None
        kills, alive = int(got.get("oom_kills", 0)), got["alive"] == 1
        parts = []
        if kills:
            parts.append(f"**OOM-killed ×{kills}**" + ("" if alive else ", ended"))
        elif not alive:
            parts.append(f"**ended** (exit status {got.get('exit_status', float('nan')):.0f})")
        else:
            parts.append("alive")
        if alive:
            if "held" in got:
                parts.append(f"{got['held']:,.0f} held")
            if "peak_MiB" in got:
                parts.append(f"{got['peak_MiB']:.1f} MiB")
            parts.append(f"fresh {got.get('fresh_during', 0):.0f}/{got.get('fresh_during_tried', 0):.0f}")
            if got.get("fresh_after", 0) == 0:
                parts.append(f"**none of {got.get('fresh_after_tried', 0):.0f} fresh answered after**")
        if got.get("whole", 0) < got.get("whole_sent", 0):
            parts.append(f"**whole {got['whole']:.0f}/{got['whole_sent']:.0f}**")
        return ", ".join(parts)

    def floods(self):
        m = self.meta
        cols = m.get("flood.columns", "").split()
        names = m.get("flood.floods", "").split()
        rows = [n for n in names if any(self.data.get(("flood", f"n-{n}", "alive", c)) for c in cols)]
        if not rows:
            if "skipped.n" in m:
                self.p("## Floods of legal connections: skipped")
                self.p()
                self.p(f"{m['skipped.n']}.")
                self.p()
            return
        cpus, load, split = (m.get("flood.cpus", "") + "||").split("|")[:3]
        self.p("## Floods of legal connections (independent of the split)")
        self.p()
        self.p(f"Each flood (tests/load/flood.py) on a fresh server in a fresh memory cgroup of its own ({m.get('flood.cgroup', '?')}), "
               f"on cores {cpus} (the servers' cores of the {split} split), the flood client on {load}; {m.get('flood.settings', '')}. "
               "Processes: " + "; ".join(f"{label(c)} {m['workers.flood.' + c]}" for c in cols if f"workers.flood.{c}" in m) + ". "
               "A cell: whether the server lived (“OOM-killed ×N”: the kernel's OOM killer ended N of its processes; nginx's "
               "master starts a new worker for each one killed), the connections it held at the end of the hold (sockets of its "
               "processes, less those they held right after start), the peak charge (v2 memory.peak; v1 the highest sampled "
               "usage + TCP usage) and the fresh GETs answered of those sent every 0.25 s while the flood opened and held. "
               "Whole requests left unanswered, and no fresh GET answered once the flood left, are named where they happened.")
        self.p()
        self.p("| flood | " + " | ".join(label(c) for c in cols) + " |")
        self.p("| --- |" + " --- |" * len(cols))
        for n in rows:
            kind, count, mib = (m.get(f"flood.spec.{n}", "? 0 ?") + "  ").split()[:3]
            text = f"{n}: {kind} × {int(count):,}, {mib} MiB" if count.isdigit() else n
            cells = []
            for c in cols:
                runs = sorted(self.runs.get(("flood", f"n-{n}", "alive", c), {}), key=lambda r: int(r) if r.isdigit() else 0)
                got = [x for x in (self.flood_cell(f"n-{n}", c, r) for r in runs) if x]
                cells.append("<br>".join(got) if got else "–")
            self.p(f"| {text} | " + " | ".join(cells) + " |")
        self.p()
        logged = []
        for c in cols:
            total = sum(sum(v) for (sp, sc, met, s), v in self.data.items() if sp == "flood" and met == "log_lines" and s == c)
            what = '"http: Accept held back"' if c.startswith("hs-") else '"worker_connections are not enough"'
            logged.append(f"{label(c)} {what} {total:,.0f}")
        self.p("Lines logged over the floods: " + "; ".join(logged) + ".")
        self.p()

    def render(self):
        m = self.meta
        rate = m.get("settings", "")
        self.p("# hello-server beside nginx, h2o, lighttpd and two bare reference servers")
        self.p()
        self.p(f"- date: {m.get('started', '?')}; machine: {m.get('machine', '?')}; affinity mask of the run: {m.get('mask', '?')}")
        self.p(f"- versions: {m.get('versions', '?')}")
        self.p(f"- {rate}; the whole run took {m.get('elapsed', '?')}")
        self.p(f"- load average (1/5/15 min): {m.get('load_start', '?')} at the start, {m.get('load_end', '?')} at the end (other work on the machine shows here)")
        for key in sorted(k for k in m if k.startswith("note.")):
            srv = key.split(".")[-1]
            self.p(f"- {label(srv)}: {m[key]}")
        self.p()
        self.p("Median of runs, spread (min–max) in brackets. Bare epoll and bare io_uring do no HTTP work (they count")
        self.p("request ends and write a fixed 134-byte reply): the ceiling of each I/O design. Ratios are of medians in")
        self.p("the same split; \"best peer\" is the best of nginx, h2o and lighttpd in that scenario.")
        self.p()
        splits = m.get("splits", "").split()
        for key in sorted(k for k in m if k.startswith("skipped.") and not k.startswith("skipped.m-") and k != "skipped.n"):
            name = key.split(".", 1)[1]
            self.p(f"## {SPLIT_TITLES.get(name, name)}: skipped")
            self.p()
            self.p(f"{m[key]}.")
            self.p()
        for split in splits:
            if not any(k[0] == split and k[1] in ("a", "b", "c", "f") for k in self.data):
                continue  # none of (a)-(c) and (f) ran
            srv_cpus, _, load_cpus = m.get(f"split.{split}", "|").partition("|")
            self.p(f"## {SPLIT_TITLES.get(split, split)}")
            self.p()
            self.p(f"Servers on cores {srv_cpus}, load generators (wrk, the bench client) on cores {load_cpus}.")
            if f"degenerate.{split}" in m:
                self.p(f"**Degenerate split**: {m['degenerate.' + split]}.")
            workers = [f"{label(s)} {m['workers.' + split + '.' + s]}" for s in self.servers if f"workers.{split}.{s}" in m]
            if workers:
                self.p("Processes: " + "; ".join(workers) + ".")
            self.p()
            self.table(split, [
                ("a", "rps", "(a) keep-alive, 64 conns, 1 in flight: req/s", "rate"),
                ("a", "p99_ms", "(a) p99 latency, ms", "ms"),
                ("b", "rps", "(b) pipelined 16 deep, 256 conns: req/s", "rate"),
                ("b", "p99_ms", "(b) p99 of a 16-request batch, ms", "ms"),
                ("c", "rps", "(c) new connection per request, 32 conc.: req/s", "rate"),
                ("c", "p99_ms", "(c) p99 latency, ms", "ms"),
                ("f", "cpu_us_per_req", "(f) server CPU per request at a fixed rate, µs", "us"),
                ("f", "cpu_pct", "(f) server CPU at that rate, % of one core", "pct"),
                ("f", "user_share_pct", "(f) of that CPU, share in user space, %", "pct"),
                ("f", "late_pct", "(f) requests sent late (server behind), %", "ms"),
            ], self.servers)
            self.goals(split)
            errors = {s: sum(sum(v) for (sp, _sc, met, srv), v in self.data.items() if sp == split and met == "errors" and srv == s) for s in self.servers}
            if any(errors.values()):
                self.p("wrk socket errors + non-2xx responses over all runs (a non-zero count makes that req/s incomparable): "
                       + ", ".join(f"{label(s)} {n:.0f}" for s, n in errors.items()) + ".")
            else:
                self.p("wrk socket errors + non-2xx responses over all runs: 0 for every server.")
            self.p()
        self.quota()
        shared = [s for s in splits if any(k[0] == s and k[1] in ("d", "e") for k in self.data)]
        for split in shared:
            cg = m.get("cg_cpu")
            self.p("## Idle memory and instructions (independent of the split)")
            self.p()
            srv_cpus = m.get(f"split.{split}", "|").partition("|")[0]
            where = []
            if any(k[0] == split and k[1] == "d" for k in self.data):
                where.append(f"(d) ran on the servers' cores of the {split} split ({srv_cpus})")
            if cg is not None:
                where.append(f"(e) ran each server alone on core {cg} under callgrind")
            self.p("; ".join(where) + ".")
            self.p()
            self.table(split, [
                ("d", "held", "(d) idle keep-alive connections held", "int"),
                ("d", "rss_per_conn_B", "(d) RSS per idle keep-alive conn, bytes", "int"),
                ("d", "fresh_p50_ms", "(d) fresh request while idle held: median, ms", "ms3"),
                ("d", "fresh_max_ms", "(d) fresh request while idle held: max, ms", "ms3"),
                ("e", "ir_keepalive", "(e) user-space instructions/request, keep-alive", "int"),
                ("e", "ir_pipelined", "(e) user-space instructions/request, pipelined 16", "int"),
            ], self.servers)
            self.shared_goals(split)
        self.memory()
        self.floods()
        return "\n".join(self.out).rstrip() + "\n"


def splice(table_path, targets):
    body = open(table_path, encoding="utf-8").read().strip()
    body = re.sub(r"\A# [^\n]*\n+", "", body)  # the title; the README has its own heading
    body = re.sub(r"^## ", "### ", body, flags=re.M)  # and the sections go one level down
    for path in targets:
        text = open(path, encoding="utf-8").read()
        if "<!-- latest -->" not in text:
            print(f"report.py: no <!-- latest --> marker in {path}", file=sys.stderr)
            continue
        text = re.sub(r"<!-- latest -->.*?<!-- /latest -->", lambda _m: "<!-- latest -->\n" + body + "\n<!-- /latest -->", text, flags=re.S)
        open(path, "w", encoding="utf-8").write(text)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--splice":
        splice(sys.argv[2], sys.argv[3:])
        return
    if len(sys.argv) != 2:
        sys.exit("usage: report.py results.tsv | report.py --splice latest.md README.md...")
    data, meta, runs = load(sys.argv[1])
    sys.stdout.write(Report(data, meta, runs).render())


if __name__ == "__main__":
    main()
