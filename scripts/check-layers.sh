#!/usr/bin/env bash
# Keeps the source tree's structure as controller/layers.txt declares it:
#  - every quoted include points to the same layer or a lower one (the bridge
#    includes only common/);
#  - every controller file belongs to a layer, and a test under tests/ goes
#    with the layer of the file it tests (tests/<path>, "_test" dropped);
#  - the controller's shared numbers (loopback ports, the cores' group id,
#    firewall marks, route tables) are written only in controller/core/numbers.h
#    (the bridge, a program of its own, keeps its own port).
# Prints each offence as "file:line: ..." and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import fnmatch, os, re, sys

layers = []  # (name, [patterns]) lowest first
with open("controller/layers.txt", encoding="utf-8") as f:
    for line in f:
        line = line.split("#", 1)[0].split()
        if line:
            layers.append((line[0], line[1:]))
rank = {name: i for i, (name, _) in enumerate(layers)}

def layer_of(path):
    for name, pats in layers:
        if any(fnmatch.fnmatchcase(path, p) for p in pats):
            return name
    if path.startswith("bridge/"):
        return "bridge"
    return None

def sources(top):
    for root, _, files in os.walk(top):
        for n in sorted(files):
            if n.endswith((".h", ".cpp")):
                yield os.path.join(root, n)

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
numbers = re.compile(r"\b(17[89]\d\d|23333|2025[01]|0x[0-9a-fA-F]*000000|0xffffffff)\b")
problems = []
def tested(path):
    # A test named in the list by its own path, else the file it tests:
    # tests/controller/core/store_test.cpp -> controller/core/store.cpp
    if layer_of(path) is not None:
        return path
    return re.sub(r"_test\.cpp$", ".cpp", path[len("tests/"):])

for top in ("common", "controller", "bridge", "tests/common", "tests/controller", "tests/bridge"):
    if not os.path.isdir(top):
        continue
    for path in sources(top):
        is_test = path.startswith("tests/")
        mine = layer_of(tested(path) if is_test else path)
        if mine is None:
            problems.append(f"{path}: in no layer of controller/layers.txt")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for no, text in enumerate(lines, 1):
            m = include.match(text)
            if m:
                target = m.group(1)
                theirs = layer_of(target) if os.path.exists(target) else None
                if theirs is None:
                    pass  # a file of the same folder or a system header in quotes
                elif mine == "bridge":
                    if theirs not in ("common", "bridge"):
                        problems.append(f"{path}:{no}: the bridge includes only common/: \"{target}\" ({theirs})")
                elif theirs == "bridge" or rank[theirs] > rank[mine]:
                    problems.append(f"{path}:{no}: {mine} reaches up to {theirs}: \"{target}\"")
            if not is_test and mine != "bridge" and path != "controller/core/numbers.h":
                code = text.split("//", 1)[0]
                n = numbers.search(code)
                if n:
                    problems.append(f"{path}:{no}: shared number {n.group(1)} written outside controller/core/numbers.h")

for p in problems:
    print(p)
if problems:
    sys.exit(1)
EOF
