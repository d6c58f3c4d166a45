#!/usr/bin/env python3
"""Checks the SPDX document of a shipped binary (packaging/sbom.py makes it).

    check_sbom.py [--cxx CXX] [--static FILE,...|none] [--dynamic FILE,...]
                  SBOM BINARY

- the fields SPDX 2.3 requires of a document, its packages, files and
  relationships, in the forms SPDX 2.3 gives them (Debian has no
  SPDX schema to validate against), and that every reference resolves;
- that it describes BINARY: its name, SHA1 and SHA256, and the package
  verification code made from them;
- that each Debian package it names is installed here in the version, and
  for the architecture, it gives (its purl too);
- --static: that the package owning each FILE the compiler CXX links
  (`CXX -print-file-name=FILE`, such as libc.a) is a STATIC_LINK of the
  binary, or with "none" that nothing is linked into it at all;
  --dynamic likewise for the shared libraries it loads (DYNAMIC_LINK); with
  "needed", for every one the binary names in DT_NEEDED.

Prints one line per fault and exits 1 on any; else one line saying what holds.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

RELATIONSHIPS = set("""
DESCRIBES DESCRIBED_BY CONTAINS CONTAINED_BY DEPENDS_ON DEPENDENCY_OF DEPENDENCY_MANIFEST_OF
BUILD_DEPENDENCY_OF DEV_DEPENDENCY_OF OPTIONAL_DEPENDENCY_OF PROVIDED_DEPENDENCY_OF
TEST_DEPENDENCY_OF RUNTIME_DEPENDENCY_OF EXAMPLE_OF GENERATES GENERATED_FROM ANCESTOR_OF
DESCENDANT_OF VARIANT_OF DISTRIBUTION_ARTIFACT PATCH_FOR PATCH_APPLIED COPY_OF FILE_ADDED
FILE_DELETED FILE_MODIFIED EXPANDED_FROM_ARCHIVE DYNAMIC_LINK STATIC_LINK DATA_FILE_OF
TEST_CASE_OF BUILD_TOOL_OF DEV_TOOL_OF TEST_OF TEST_TOOL_OF DOCUMENTATION_OF
OPTIONAL_COMPONENT_OF METAFILE_OF PACKAGE_OF AMENDS PREREQUISITE_FOR HAS_PREREQUISITE
REQUIREMENT_DESCRIPTION_FOR SPECIFICATION_FOR OTHER""".split())
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE",
            "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
ALGORITHMS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32,
              "MD2": 32, "MD4": 32, "MD6": None, "SHA3-256": 64, "SHA3-384": 96,
              "SHA3-512": 128, "BLAKE2b-256": 64, "BLAKE2b-384": 96, "BLAKE2b-512": 128,
              "BLAKE3": None, "ADLER32": 8}
FILE_TYPES = {"SOURCE", "BINARY", "ARCHIVE", "APPLICATION", "AUDIO", "IMAGE", "TEXT", "VIDEO",
              "DOCUMENTATION", "SPDX", "OTHER"}
REF_CATEGORIES = {"SECURITY", "PACKAGE-MANAGER", "PERSISTENT-ID", "OTHER"}
ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+$")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
AGENT = re.compile(r"(Person|Organization): \S.*$")

faults = []


def fault(text):
    faults.append(text)


def need(obj, key, where, kind=str):
    value = obj.get(key)
    if value is None or (kind is str and value == "") or not isinstance(value, kind):
        fault(f"{where}: no {key}" if value is None else f"{where}: {key} is {value!r}")
        return None
    return value


def digest(path, algorithm):
    with open(path, "rb") as f:
        return hashlib.new(algorithm, f.read()).hexdigest()


def owner(path):
    """The installed package that owns path, as dpkg-query -S names it."""
    candidates = []
    for p in (os.path.normpath(path), os.path.realpath(path)):
        candidates += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    for p in candidates:
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            name, _, owned = line.partition(": ")
            if owned == p:
                return name
    return None


def installed(name_arch):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}",
                        name_arch], capture_output=True, text=True)
    return r.stdout.split("\t") if r.returncode == 0 and r.stdout else None


def check_document(d):
    if d.get("spdxVersion") != "SPDX-2.3":
        fault(f"spdxVersion is {d.get('spdxVersion')!r}, not SPDX-2.3")
    if d.get("dataLicense") != "CC0-1.0":
        fault(f"dataLicense is {d.get('dataLicense')!r}, not CC0-1.0")
    if d.get("SPDXID") != "SPDXRef-DOCUMENT":
        fault(f"the document's SPDXID is {d.get('SPDXID')!r}")
    need(d, "name", "document")
    ns = need(d, "documentNamespace", "document") or ""
    if ns and (not re.match(r"[a-z][a-z0-9+.-]*:\S+$", ns) or "#" in ns):
        fault(f"documentNamespace {ns!r} is not an absolute URI without a '#'")
    info = need(d, "creationInfo", "document", dict) or {}
    creators = need(info, "creators", "creationInfo", list) or []
    if not creators:
        fault("creationInfo: no creator")
    for c in creators:
        if not re.match(r"(Person|Organization|Tool): \S", str(c)):
            fault(f"creator {c!r} is not Person:, Organization: or Tool:")
    created = need(info, "created", "creationInfo") or ""
    if created and not TIME.match(created):
        fault(f"created {created!r} is not YYYY-MM-DDThh:mm:ssZ")


def check_elements(d):
    ids = {"SPDXRef-DOCUMENT"}
    packages = d.get("packages") or []
    files = d.get("files") or []
    for e in packages + files:
        i = e.get("SPDXID", "")
        if not ID.match(i):
            fault(f"SPDXID {i!r} is not SPDXRef- and letters, digits, '.' or '-'")
        if i in ids:
            fault(f"SPDXID {i} is used twice")
        ids.add(i)
    file_sha1 = {}
    for f in files:
        where = f"file {f.get('SPDXID')}"
        need(f, "fileName", where)
        sums = {c.get("algorithm"): c.get("checksumValue") for c in f.get("checksums") or []}
        if "SHA1" not in sums:
            fault(f"{where}: no SHA1 checksum")
        for alg, value in sums.items():
            size = ALGORITHMS.get(alg, -1)
            if size == -1:
                fault(f"{where}: checksum algorithm {alg!r}")
            elif size and not re.fullmatch("[0-9a-f]{%d}" % size, value or ""):
                fault(f"{where}: {alg} {value!r} is not {size} lower-case hex digits")
        for t in f.get("fileTypes") or []:
            if t not in FILE_TYPES:
                fault(f"{where}: file type {t!r}")
        file_sha1[f.get("SPDXID")] = sums.get("SHA1")
    for p in packages:
        where = f"package {p.get('SPDXID')}"
        need(p, "name", where)
        need(p, "versionInfo", where)
        loc = need(p, "downloadLocation", where) or ""
        if loc and loc not in ("NONE", "NOASSERTION") and not re.match(r"[a-z+]+://|git\+", loc):
            fault(f"{where}: downloadLocation {loc!r}")
        if "supplier" in p and p["supplier"] != "NOASSERTION" and not AGENT.match(p["supplier"]):
            fault(f"{where}: supplier {p['supplier']!r}")
        if p.get("primaryPackagePurpose", "OTHER") not in PURPOSES:
            fault(f"{where}: primaryPackagePurpose {p['primaryPackagePurpose']!r}")
        if p.get("filesAnalyzed", True):
            code = (p.get("packageVerificationCode") or {}).get("packageVerificationCodeValue")
            has = p.get("hasFiles") or []
            if not code:
                fault(f"{where}: files analyzed, but no packageVerificationCode")
            elif any(h not in file_sha1 for h in has):
                fault(f"{where}: hasFiles names a file the document lacks")
            else:
                want = hashlib.sha1("".join(sorted(file_sha1[h] or "" for h in has)).encode())
                if code != want.hexdigest():
                    fault(f"{where}: packageVerificationCode {code}, its files give {want.hexdigest()}")
        for r in p.get("externalRefs") or []:
            if r.get("referenceCategory") not in REF_CATEGORIES:
                fault(f"{where}: external reference category {r.get('referenceCategory')!r}")
            if not r.get("referenceType") or not r.get("referenceLocator"):
                fault(f"{where}: external reference without type or locator")
    describes = False
    for r in d.get("relationships") or []:
        t = r.get("relationshipType")
        if t not in RELATIONSHIPS:
            fault(f"relationship type {t!r}")
        for end in ("spdxElementId", "relatedSpdxElement"):
            if r.get(end) not in ids and r.get(end) not in ("NONE", "NOASSERTION"):
                fault(f"relationship {t}: {end} {r.get(end)!r} is no element of the document")
        describes |= t == "DESCRIBES" and r.get("spdxElementId") == "SPDXRef-DOCUMENT"
    if not describes and not d.get("documentDescribes"):
        fault("the document DESCRIBES nothing")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", default="c++")
    ap.add_argument("--static", default="")
    ap.add_argument("--dynamic", default="")
    ap.add_argument("--license", default="Apache-2.0")
    ap.add_argument("sbom")
    ap.add_argument("binary")
    a = ap.parse_args()
    try:
        d = json.load(open(a.sbom))
    except (OSError, ValueError) as e:
        print(f"{a.sbom}: {e}")
        return 1
    check_document(d)
    check_elements(d)

    # What it describes: the binary.
    name = os.path.basename(a.binary)
    by_id = {e.get("SPDXID"): e for e in (d.get("packages") or []) + (d.get("files") or [])}
    described = [by_id.get(r.get("relatedSpdxElement")) for r in d.get("relationships") or []
                 if r.get("relationshipType") == "DESCRIBES"]
    main_pkg = next((p for p in described if p and p.get("name") == name), None)
    if main_pkg is None:
        fault(f"the document describes no package named {name}")
        main_pkg = {}
    if main_pkg.get("licenseDeclared", a.license) != a.license:
        fault(f"{name}: licenseDeclared {main_pkg.get('licenseDeclared')!r}, not {a.license}")
    binary_files = [by_id.get(h) or {} for h in main_pkg.get("hasFiles") or []]
    binary_file = next((f for f in binary_files if f.get("fileName") == f"./{name}"), None)
    if binary_file is None:
        fault(f"no file ./{name} in the package {name}")
        binary_file = {}
    sums = {c["algorithm"]: c["checksumValue"] for c in binary_file.get("checksums") or []}
    for alg in ("sha1", "sha256"):
        if sums.get(alg.upper()) != digest(a.binary, alg):
            fault(f"{name}: {alg.upper()} {sums.get(alg.upper())}, the binary's is {digest(a.binary, alg)}")

    # The Debian packages named: installed here, in that version.
    debs = {}
    for p in d.get("packages") or []:
        purls = [r["referenceLocator"] for r in p.get("externalRefs") or []
                 if r.get("referenceType") == "purl"]
        if not any(u.startswith("pkg:deb/") for u in purls):
            continue
        m = re.match(r"pkg:deb/debian/([^@]+)@([^?]+)\?arch=([^&]+)", purls[0])
        if not m:
            fault(f"{p['name']}: purl {purls[0]!r}")
            continue
        from urllib.parse import unquote
        if (m.group(1), unquote(m.group(2))) != (p.get("name"), p.get("versionInfo")):
            fault(f"{p['name']}: purl {purls[0]} is not {p.get('name')} {p.get('versionInfo')}")
        arch = m.group(3)
        have = installed(f"{p['name']}:{arch}") or installed(p["name"])
        if have is None:
            fault(f"{p['name']}: not installed here")
        elif have[1] != p.get("versionInfo") or have[2] != arch:
            fault(f"{p['name']}: the document says {p.get('versionInfo')} ({arch}), "
                  f"installed is {have[1]} ({have[2]})")
        debs[p["SPDXID"]] = p["name"] + (":" + arch if arch != "all" else "")

    links = {"STATIC_LINK": set(), "DYNAMIC_LINK": set()}
    file_id = binary_file.get("SPDXID")
    for r in d.get("relationships") or []:
        if r.get("spdxElementId") == file_id and r.get("relationshipType") in links:
            related = r.get("relatedSpdxElement")
            links[r["relationshipType"]].add(debs.get(related, related))

    if a.dynamic == "needed":
        out = subprocess.run(["readelf", "-dW", a.binary], capture_output=True, text=True).stdout
        a.dynamic = ",".join(re.findall(r"\(NEEDED\)\s+\S+ \S+: \[([^\]]+)\]", out)) or "none"
    expected = {"STATIC_LINK": a.static, "DYNAMIC_LINK": a.dynamic}
    for how, names in expected.items():
        if names == "none":
            if links[how]:
                fault(f"{name}: {how} {sorted(links[how])}, expected none")
            continue
        for lib in filter(None, names.split(",")):
            path = subprocess.run([a.cxx, f"-print-file-name={lib}"], capture_output=True,
                                  text=True).stdout.strip()
            pkg = owner(path) if os.path.isabs(path) else None
            if pkg is None:
                fault(f"{a.cxx} links {lib} from {path or 'nowhere'}, which no package owns")
            elif pkg not in links[how]:
                fault(f"{name}: {lib} comes from {pkg}, which is no {how} of it "
                      f"(the document has {sorted(links[how])})")

    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"{a.sbom}: SPDX 2.3, describes {name} (SHA256 {sums.get('SHA256', '')[:12]}); "
          f"Debian packages as installed: "
          + ", ".join(f"{debs[i].split(':')[0]} {by_id[i]['versionInfo']}" for i in debs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
