#!/usr/bin/env python3
"""Fails when an include in server/ points up or sideways between the layers.

Each folder of server/ may include its own files and those of the folders
below it; nothing else. Usage: python3 tests/layers/check_includes.py [ROOT]
"""
import os
import re
import sys

# Each folder and the folders it may include, below it.
ALLOWED = {
    "io": set(),
    "io/epoll": {"io"},
    "io/uring": {"io"},
    "http": {"io"},
    "memo": {"http", "io"},
    "conn": {"memo", "http", "io"},
    "process": {"conn", "memo", "http", "io", "io/epoll", "io/uring"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"server/(.+)/[^/]+"', re.M)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    server = os.path.join(root, "server")
    faults = []
    folders = 0
    for here, _, files in os.walk(server):
        folder = os.path.relpath(here, server)
        sources = [f for f in files if f.endswith((".hpp", ".cpp"))]
        if not sources:
            continue
        folders += 1
        if folder not in ALLOWED:
            faults.append(f"server/{folder}: a folder the layers do not name")
            continue
        for name in sources:
            text = open(os.path.join(here, name), encoding="utf-8").read()
            for target in INCLUDE.findall(text):
                if target != folder and target not in ALLOWED[folder]:
                    faults.append(f"server/{folder}/{name} includes server/{target}/")
    for fault in faults:
        print(fault)
    print(f"{folders} folders, {len(faults)} includes pointing up or sideways")
    return 1 if faults or folders == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
