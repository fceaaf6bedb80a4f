"""Fails when polycorn_train's layers are crossed the wrong way.

Each subpackage may import only itself and the subpackages below it in
LAYERS, and no chain of imports may come back to the module it started from.
Every import counts, at the top of a file or inside a function."""

from __future__ import annotations

import ast
import pathlib
import sys

# Lowest first.
LAYERS = ("common", "net", "data", "play", "local", "cluster", "backend", "train", "loop", "cli")
PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "polycorn_train"


def module_name(path: pathlib.Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_of(path: pathlib.Path, name: str) -> set[str]:
    """The polycorn_train modules that the file imports."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            if base.split(".")[0] != "polycorn_train":
                continue
            for alias in node.names:  # from a package, a name may be a module of it
                found.add(f"{base}.{alias.name}")
            found.add(base)
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.split(".")[0] == "polycorn_train")
    return found


def layer(name: str) -> int | None:
    parts = name.split(".")
    return LAYERS.index(parts[1]) if len(parts) > 1 and parts[1] in LAYERS else None


def main() -> int:
    files = {module_name(p): p for p in sorted(PACKAGE.rglob("*.py"))}
    graph = {name: {m for m in imports_of(path, name) if m in files and m != name} for name, path in files.items()}
    faults = []
    for name, targets in graph.items():
        here = layer(name)
        for target in sorted(targets):
            there = layer(target)
            if here is None or there is None:
                # The package's own __init__ and __main__ sit above every layer.
                if here is not None and there is None and target != "polycorn_train":
                    faults.append(f"{name} imports {target}, which belongs to no layer")
                continue
            if there > here:
                faults.append(f"{name} ({LAYERS[here]}) imports {target} ({LAYERS[there]}), a layer above it")
    faults += [f"import cycle: {' -> '.join(c)}" for c in cycles(graph)]
    for fault in faults:
        print(f"check_layers: {fault}", file=sys.stderr)
    if not faults:
        print(f"check_layers: {len(files)} modules, every import goes down: {' < '.join(LAYERS)}")
    return 1 if faults else 0


def cycles(graph: dict) -> list:
    """One cycle through each module that lies on one, found depth first."""
    found: list[list[str]] = []
    done: set[str] = set()

    def visit(node, path, on_path):
        for nxt in sorted(graph[node]):
            if nxt in on_path:
                cycle = path[path.index(nxt) :] + [nxt]
                if not any(set(cycle) == set(c) for c in found):
                    found.append(cycle)
            elif nxt not in done:
                visit(nxt, path + [nxt], on_path | {nxt})
        done.add(node)

    for start in sorted(graph):
        if start not in done:
            visit(start, [start], {start})
    return found


if __name__ == "__main__":
    sys.exit(main())
