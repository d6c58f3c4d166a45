#!/usr/bin/env python3
"""Fails when a layer's library needs a symbol that only a layer above it defines.

The layers of server/ link in order, each library on those below it
(CMakeLists.txt): a function of a lower layer that calls, or whose
declaration is defined in, a higher one would link only by luck of what else
the binary pulls in. This reads every layer's archive with nm and checks that
each symbol a layer leaves undefined is defined in it, below it, or nowhere
in the server (the C and C++ libraries, liburing).
Usage: python3 tests/layers/check_links.py NM LAYER=ARCHIVE... (lowest first)
"""
import subprocess
import sys


def symbols(nm, archive, flag):
    out = subprocess.run([nm, "--format=posix", flag, archive], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # "name type [value size]"; archive member lines end in ':' and are skipped.
        if len(fields) >= 2 and not fields[0].endswith(":"):
            names.add(fields[0])
    return names


def main():
    nm, layers = sys.argv[1], [arg.split("=", 1) for arg in sys.argv[2:]]
    defined = {name: symbols(nm, archive, "--defined-only") for name, archive in layers}
    faults = []
    for i, (name, archive) in enumerate(layers):
        below = set().union(*(defined[n] for n, _ in layers[: i + 1]))
        above = {n: defined[n] for n, _ in layers[i + 1:]}
        for symbol in sorted(symbols(nm, archive, "--undefined-only") - below):
            for higher, names in above.items():
                if symbol in names:
                    faults.append(f"{name} needs {symbol}, defined in {higher} above it")
    for fault in faults:
        print(fault)
    print(f"{len(layers)} layers, {len(faults)} symbols needed from above")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
