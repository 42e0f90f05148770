#!/usr/bin/env python3
"""Checks that the launcher's includes flow one way:

  base/ -> print/ -> install -> helper/ -> the roles -> launcher -> entry

Inside helper/, the kept print jobs (job_store, job_keeper: files and their
rules, nothing of HTTP) come first; the service (helper, its routes and its
HTTP server) and the helper's life (lifecycle, autostart) sit above the
modules they build on: the /print body decoder (print_request), the request
and reply records (exchange), the origin policy (origin), the bounded
spooler calls (spooler_bound) and the opening of the kept jobs (kept_jobs);
further modules of helper/ below the service go in helper_lower.

A module is a header with its sources (x.h, x.cpp, x_windows.cpp, x_posix.cpp).
Fails, naming the files, when a module of base/ includes a product header,
when a module of print/ includes anything but base/ and print/,
when install includes anything of the product but base/, when a module of
helper/ includes a role, when a module includes one of a layer above it,
or when modules include each other in a cycle.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "launcher")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module(path):
    name = path.stem
    for suffix in ("_windows", "_posix"):
        if name.endswith(suffix) and (path.parent / (name[: -len(suffix)] + ".h")).exists():
            name = name[: -len(suffix)]
    return name


files = sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp"))
headers = {p.name: p for p in files if p.suffix == ".h"}
base = {module(p) for p in files if p.parent.name == "base"}
printing = {module(p) for p in files if p.parent.name == "print"}
helper = {module(p) for p in files if p.parent.name == "helper"}
# Modules of helper/ that the service builds on; the rest of helper/ is the
# service and the helper's life.
helper_lower = {"print_request", "exchange", "origin", "spooler_bound", "kept_jobs", "watch", "events", "alerts", "tray"}
# The kept print jobs, below everything else of helper/.
jobs = {"job_store", "job_keeper"}
layer = {"install": 2, "launcher": 6, "entry": 7}


def layer_of(m):
    if m in base:
        return 0
    if m in printing:
        return 1
    if m in helper:
        return 3 if m in jobs else 3.5 if m in helper_lower else 4
    return layer.get(m, 5)



errors = []
edges = {}
for f in files:
    src = module(f)
    for name in include.findall(f.read_text(encoding="utf-8")):
        target = headers.get(pathlib.Path(name).name)
        if target is None:
            errors.append(f"{f}: includes {name}, which is no header of {root}")
            continue
        dst = module(target)
        if dst == src:
            continue
        edges.setdefault(src, set()).add(dst)
        if src in base and dst not in base:
            errors.append(f"{f}: the generic layer includes the product header {name}")
        if src in printing and dst not in base and dst not in printing:
            errors.append(f"{f}: printer output includes the product header {name}")
        if src in helper and layer_of(dst) > layer_of("install") and dst not in helper:
            errors.append(f"{f}: the print helper includes the role header {name}")
        src_layer, dst_layer = layer_of(src), layer_of(dst)
        if dst_layer > src_layer:
            errors.append(f"{f}: includes {name} of a layer above it")

# Cycles between modules, by depth-first search.
state = {}


def visit(node, path):
    state[node] = "open"
    for nxt in sorted(edges.get(node, ())):
        if state.get(nxt) == "open":
            cycle = path[path.index(nxt):] + [nxt]
            errors.append("include cycle: " + " -> ".join(cycle))
        elif nxt not in state:
            visit(nxt, path + [nxt])
    state[node] = "done"


for node in sorted(edges):
    if node not in state:
        visit(node, [node])

for e in errors:
    print(e)
if errors:
    sys.exit(1)
print(f"{len(files)} files, {len(edges)} modules with includes: layers hold, no cycle")
