#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers and what each may include (besides itself), the same order the CMake libraries link in:
base; core -> base; simd -> base; index -> core, simd; storage -> index (Arrow, Parquet);
sql -> core; distributed -> core (yaml-cpp); then the engine's rooms: engine/index_build -> storage,
sql; engine/persist -> engine/index_build; engine/expr -> storage, sql; engine/olap -> engine/expr;
engine (the state, files directly in src/engine/) -> engine/persist, distributed; engine/search -> engine; engine/sql_exec ->
engine/search, engine/olap; sdk -> engine/sql_exec. Tests under tests/cpp/<layer>/ (and
tests/cpp/engine/<room>/) follow the layer or room they test.
"""
import pathlib
import re
import sys

DIRECT = {
    "base": [],
    "core": ["base"],
    "simd": ["base"],
    "index": ["core", "simd"],
    "storage": ["index"],
    "sql": ["core"],
    "distributed": ["core"],
    "engine/index_build": ["storage", "sql"],
    "engine/persist": ["engine/index_build"],
    "engine/expr": ["storage", "sql"],
    "engine/olap": ["engine/expr"],
    "engine": ["engine/persist", "distributed"],
    "engine/search": ["engine"],
    "engine/sql_exec": ["engine/search", "engine/olap"],
    "sdk": ["engine/sql_exec"],
}
ROOMS = {"index_build", "persist", "expr", "olap", "search", "sql_exec"}


def layer_of(parts):
    """The layer of a path below src/ or tests/cpp/ (its folder parts), or of an include target."""
    if parts[0] == "engine" and len(parts) > 2 and parts[1] in ROOMS:
        return "engine/" + parts[1]
    return parts[0]


# Outside libraries a layer may include, with the first layer allowed to use them.
EXTERNAL = {"arrow": "storage", "parquet": "storage", "yaml-cpp": "distributed", "Python.h": "sdk"}


def allowed(layer):
    seen, todo = set(), [layer]
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(DIRECT[name])
    return seen


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
    faults = []
    files = [(p, layer_of(p.relative_to(root / "src").parts)) for p in (root / "src").rglob("*")
             if p.suffix in (".h", ".cpp")]
    files += [(p, layer_of(p.relative_to(root / "tests/cpp").parts)) for p in (root / "tests/cpp").rglob("*")
              if p.suffix in (".h", ".cpp") and len(p.relative_to(root / "tests/cpp").parts) > 1]
    for path, layer in files:
        if layer not in DIRECT:
            faults.append(f"{path.relative_to(root)}: folder {layer} is not a layer")
            continue
        ok = allowed(layer)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            head = layer_of(target.split("/"))
            if head in DIRECT and "/" in target:
                if head not in ok:
                    faults.append(f"{path.relative_to(root)}:{number}: {layer} includes {target} ({head} is above it)")
            else:
                for prefix, lowest in EXTERNAL.items():
                    key = prefix if prefix.endswith(".h") else prefix + "/"
                    if (target == prefix or target.startswith(key) or (prefix == "yaml-cpp" and target.startswith("yaml-cpp"))) \
                            and lowest not in allowed(layer):
                        faults.append(f"{path.relative_to(root)}:{number}: {layer} includes {target} (from {lowest} up only)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) go against the layer order")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
