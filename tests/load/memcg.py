"""A memory cgroup of the suite's own, below this process's cgroup, removed by close().

v2 where the hierarchy is writable, else v1. Under v1 the sockets' buffers are
counted apart, and only once TCP accounting is on: with `tcp=True` it is
turned on (a write to memory.kmem.tcp.limit_in_bytes), so that usage plus TCP
usage stands in for what a v2 cgroup charges under its one limit.
"""

import os
import time


class Cgroup:
    def __init__(self, limit, tag, tcp=False):
        self.dir, self.why, self.v2, self.tcp = None, "", False, False
        own_v1 = own_v2 = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                ident, controllers, path = line.rstrip("\n").split(":", 2)
                if ident == "0":
                    own_v2 = path
                elif "memory" in controllers.split(","):
                    own_v1 = path
        tries = []
        if own_v2 is not None and os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            tries.append((True, "/sys/fs/cgroup" + own_v2))
        if own_v1 is not None:
            tries.append((False, "/sys/fs/cgroup/memory" + own_v1))
        for v2, parent in tries:
            path = os.path.join(parent, f"hello-{tag}-{os.getpid()}")
            try:
                os.mkdir(path)
            except OSError as e:
                self.why = f"cannot make a memory cgroup under {parent}: {e.strerror}"
                continue
            limit_file = "memory.max" if v2 else "memory.limit_in_bytes"
            try:
                with open(os.path.join(path, limit_file), "w") as f:
                    f.write(str(limit))
                if not v2 and tcp:
                    with open(os.path.join(path, "memory.kmem.tcp.limit_in_bytes"), "w") as f:
                        f.write("-1")
                    self.tcp = True
            except OSError as e:
                self.why = f"cannot set {limit_file} in {path}: {e.strerror}"
                os.rmdir(path)
                continue
            self.dir, self.v2 = path, v2
            return
        if not tries:
            self.why = "no memory cgroup hierarchy is visible"

    def where(self):
        kind = "cgroup v2" if self.v2 else ("cgroup v1 with TCP accounting" if self.tcp else "cgroup v1")
        return f"{kind} {self.dir}"

    def procs(self):
        return os.path.join(self.dir, "cgroup.procs")

    def wrapper(self):
        """A command prefix that joins the cgroup before exec, so all the server starts runs under it."""
        return ("sh", "-c", f'echo $$ > "{self.procs()}" && exec "$0" "$@"')

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def usage(self):
        """What counts against the limit now: v2's memory.current, or v1's usage plus TCP usage."""
        if self.v2:
            return self._read("memory.current")
        return (self._read("memory.usage_in_bytes") or 0) + (
            self._read("memory.kmem.tcp.usage_in_bytes") or 0 if self.tcp else 0)

    def peak(self):
        """The highest charge so far (v1: the two peaks added, which may not have come at once)."""
        if self.v2:
            return self._read("memory.peak")
        return (self._read("memory.max_usage_in_bytes") or 0) + (
            self._read("memory.kmem.tcp.max_usage_in_bytes") or 0 if self.tcp else 0)

    def tcp_peak(self):
        return self._read("memory.kmem.tcp.max_usage_in_bytes") if self.tcp else None

    def oom_kills(self):
        """OOM kills in the cgroup so far (v2 memory.events, v1 memory.oom_control), or None."""
        name = "memory.events" if self.v2 else "memory.oom_control"
        try:
            with open(os.path.join(self.dir, name)) as f:
                for line in f:
                    key, _, value = line.partition(" ")
                    if key == "oom_kill":
                        return int(value)
        except (OSError, ValueError):
            pass
        return None

    def close(self):
        if self.dir:
            for _ in range(50):
                try:
                    os.rmdir(self.dir)
                    return
                except OSError:
                    time.sleep(0.1)
