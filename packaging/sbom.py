#!/usr/bin/env python3
"""The SPDX 2.3 document (JSON) of one binary the build ships, from its link.

    packaging/sbom.py --binary FILE --map FILE.map --name NAME --version V
                      --compiler CXX --source-dir DIR --output FILE.spdx.json

The link map (ld -Map) names every input of the link: each archive a member
was taken from, each object of the toolchain (crt1.o and the like) and each
shared library loaded. Those that a Debian package owns (dpkg -S) are what is
linked into the binary from outside the project: a static archive or object
is a STATIC_LINK, a shared library the binary names in DT_NEEDED a
DYNAMIC_LINK, each with its package's name, version and architecture as
dpkg has them now, and a purl. The compiler's package is its BUILD_TOOL_OF.
Nothing else from outside goes into the binary: the project's own objects
are not owned by any package.

The document's time is the commit's (or SOURCE_DATE_EPOCH), and its
namespace is made from the binary's digest, so the same binary from the same
commit gives the same document.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.parse
import uuid

# ELF e_machine to Debian architecture.
MACHINES = {62: "amd64", 183: "arm64", 3: "i386", 40: "armhf", 243: "riscv64"}


def fail(text):
    sys.exit(f"sbom: {text}")


def digest(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None
    order = "<" if head[5] == 1 else ">"
    return struct.unpack(order + "H", head[18:20])[0]


def dynamic(path, tag):
    """The values of a dynamic tag (NEEDED, SONAME) of an ELF file."""
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True).stdout
    return re.findall(r"\(" + tag + r"\)\s+\S+ \S+: \[([^\]]+)\]", out)


def link_inputs(map_path):
    """(archives a member was taken from, objects and shared libraries loaded)."""
    text = open(map_path, encoding="utf-8", errors="replace").read()
    archives = {}
    head, _, rest = text.partition("Discarded input sections")
    if "Archive member included" in head:
        for m in re.finditer(r"^(/\S+?\.a)\(([^)]+)\)", head, re.M):
            archives.setdefault(os.path.normpath(m.group(1)), set()).add(m.group(2))
    loaded = []
    for m in re.finditer(r"^LOAD (\S+)$", rest, re.M):
        path = m.group(1)
        if path.endswith(".a"):
            continue
        loaded.append(path)
    return archives, loaded


def owner(path):
    """The installed package ("name:arch" or "name") that owns path, or None."""
    paths = []
    for p in (os.path.normpath(path), os.path.realpath(path)):
        paths.append(p)
        # Merged /usr: dpkg knows a file by the path its package gave it.
        if p.startswith("/usr/lib/"):
            paths.append(p[len("/usr"):])
        elif p.startswith("/lib/") or p.startswith("/lib64/"):
            paths.append("/usr" + p)
    for p in paths:
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            name, _, owned = line.partition(": ")
            if owned == p and "," not in name:
                return name
    return None


def package_info(name):
    fields = ["Package", "Version", "Architecture", "source:Package", "source:Version",
              "Maintainer", "Homepage"]
    fmt = "\\t".join("${%s}" % f for f in fields) + "\\n"
    r = subprocess.run(["dpkg-query", "-W", "-f", fmt, name], capture_output=True, text=True)
    if r.returncode != 0 or not r.stdout:
        fail(f"dpkg-query knows no installed {name}")
    return dict(zip(fields, r.stdout.rstrip("\n").split("\t")))


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text.replace("+", "plus"))


def supplier(maintainer):
    m = re.match(r"\s*(.*?)\s*<([^>]*)>", maintainer or "")
    if not m:
        return "NOASSERTION"
    return f"Organization: {m.group(1)} ({m.group(2)})"


def debian_release():
    try:
        for line in open("/etc/os-release"):
            if line.startswith("VERSION_ID="):
                return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return None


def created_time(source_dir):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch and source_dir:
        r = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                           capture_output=True, text=True)
        epoch = r.stdout.strip() if r.returncode == 0 else None
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch) if epoch else time.time()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--license", default="Apache-2.0")
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--source-dir")
    ap.add_argument("--output", required=True)
    a = ap.parse_args()
    if shutil.which("dpkg-query") is None:
        fail("dpkg-query not found: the document names Debian packages (install dpkg)")

    machine = elf_machine(a.binary)
    if machine is None:
        fail(f"{a.binary} is not an ELF file")
    arch = MACHINES.get(machine, f"elf-machine-{machine}")

    archives, loaded = link_inputs(a.map)
    needed = set(dynamic(a.binary, "NEEDED"))
    linked = {}  # package -> {"how": STATIC_LINK/DYNAMIC_LINK, "files": [...]}

    def add(path, how, detail=""):
        pkg = owner(path)
        if pkg is None:
            return
        entry = linked.setdefault((pkg, how), [])
        if os.path.basename(path) + detail not in entry:
            entry.append(os.path.basename(path) + detail)

    for path, members in sorted(archives.items()):
        add(path, "STATIC_LINK", f" ({len(members)} members)")
    for path in loaded:
        if not os.path.isfile(path) or elf_machine(path) is None:
            continue  # the project's own objects are there too; a linker script is not ELF
        if path.endswith(".o"):
            add(path, "STATIC_LINK")
        elif ".so" in os.path.basename(path):
            sonames = dynamic(os.path.realpath(path), "SONAME")
            if sonames and sonames[0] in needed:
                add(os.path.realpath(path), "DYNAMIC_LINK")

    compiler = shutil.which(a.compiler) or a.compiler
    compiler_pkg = owner(os.path.realpath(compiler))

    release = debian_release()
    sha256 = digest(a.binary, "sha256")
    sha1 = digest(a.binary, "sha1")
    doc_name = f"{a.name}-{a.version}-{arch}"
    namespace = uuid.uuid5(uuid.NAMESPACE_URL, f"{doc_name}:{sha256}")
    main_id = f"SPDXRef-Package-{spdx_id(a.name)}"
    file_id = f"SPDXRef-File-{spdx_id(a.name)}"

    packages = [{
        "SPDXID": main_id,
        "name": a.name,
        "versionInfo": a.version,
        "supplier": "NOASSERTION",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "packageVerificationCode": {
            "packageVerificationCodeValue": hashlib.sha1(sha1.encode()).hexdigest()},
        "hasFiles": [file_id],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": a.license,
        "licenseInfoFromFiles": ["NOASSERTION"],
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "comment": f"{a.name} {a.version} for {arch}, built by {os.path.basename(os.path.realpath(compiler))}",
    }]
    files = [{
        "SPDXID": file_id,
        "fileName": f"./{a.name}",
        "fileTypes": ["BINARY"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                      {"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": "NOASSERTION",
        "copyrightText": "NOASSERTION",
    }]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": main_id},
        {"spdxElementId": main_id, "relationshipType": "CONTAINS",
         "relatedSpdxElement": file_id},
    ]

    def debian_package(pkg, purpose, comment):
        info = package_info(pkg)
        pid = f"SPDXRef-Package-deb-{spdx_id(info['Package'])}-{spdx_id(info['Architecture'])}"
        if any(p["SPDXID"] == pid for p in packages):
            return pid
        purl = (f"pkg:deb/debian/{info['Package']}@{urllib.parse.quote(info['Version'], safe='')}"
                f"?arch={info['Architecture']}" + (f"&distro=debian-{release}" if release else ""))
        entry = {
            "SPDXID": pid,
            "name": info["Package"],
            "versionInfo": info["Version"],
            "supplier": supplier(info["Maintainer"]),
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "sourceInfo": f"built from the Debian source package {info['source:Package']} "
                          f"{info['source:Version']}",
            "primaryPackagePurpose": purpose,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl}],
            "comment": comment,
        }
        if info["Homepage"]:
            entry["homepage"] = info["Homepage"]
        packages.append(entry)
        return pid

    for (pkg, how), names in sorted(linked.items()):
        verb = "statically" if how == "STATIC_LINK" else "dynamically"
        pid = debian_package(pkg, "LIBRARY", f"linked {verb} into {a.name}: " + ", ".join(names))
        relationships.append({"spdxElementId": file_id, "relationshipType": how,
                              "relatedSpdxElement": pid})
    if compiler_pkg:
        pid = debian_package(compiler_pkg, "APPLICATION", f"the compiler of {a.name}")
        relationships.append({"spdxElementId": pid, "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": file_id})

    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": doc_name,
        "documentNamespace": f"https://spdx.org/spdxdocs/{doc_name}-{namespace}",
        "creationInfo": {
            "created": created_time(a.source_dir),
            "creators": [f"Tool: hello-server-sbom-{a.version}"],
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    tmp = a.output + ".tmp"
    with open(tmp, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
