#!/usr/bin/python3
"""Prints the folder-level #include arrows of src/ and checks their direction.

A folder is src/<dir>, or src/net/<sub> and src/audio/<sub>, whose
subfolders are subsystems of their own. Each arrow "a -> b (n)" says n files in a include files of b. The
layers below run from the ground (first) to the top (last); an arrow must
not point to a later layer than its own. Exits 1 on a cycle or an upward
arrow, so it can run in CI.
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"

# Ground first. Folders on one line may not include each other.
LAYERS = [
    ["common"],
    ["runtime", "proto"],
    ["analysis"],
    ["hardware", "audio/device"],
    ["audio/graph"],
    ["net/base"],
    ["net/grpc_web", "net/static_files"],
    ["net/grpc"],
    ["net/http1", "net/http2"],
    ["net"],
    ["session"],
    ["cluster"],
    ["service"],
    ["server"],
    ["python"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


SPLIT = ("net", "audio")


def folder_of(rel: pathlib.PurePath) -> str:
    parts = rel.parts[:-1]
    if len(parts) >= 2 and parts[0] in SPLIT:
        return f"{parts[0]}/{parts[1]}"
    return parts[0] if parts else "."


def main() -> int:
    arrows = collections.Counter()
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        src = folder_of(path.relative_to(ROOT))
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            if not (ROOT / inc).is_file():
                continue  # generated or system header
            dst = folder_of(pathlib.PurePath(inc))
            if dst != src:
                arrows[(src, dst)] += 1

    layer = {f: i for i, names in enumerate(LAYERS) for f in names}
    bad = []
    for (src, dst), n in sorted(arrows.items()):
        note = ""
        if src not in layer or dst not in layer:
            note = "  <- folder without a layer"
            bad.append((src, dst))
        elif layer[dst] >= layer[src]:
            note = "  <- UPWARD" if layer[dst] > layer[src] else "  <- SIDEWAYS"
            bad.append((src, dst))
        print(f"{src} -> {dst} ({n}){note}")

    graph = collections.defaultdict(set)
    for src, dst in arrows:
        graph[src].add(dst)
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle))
    print(f"{len(arrows)} arrows, {len(bad)} against the layers, "
          f"{'a cycle' if cycle else 'no cycle'}")
    return 1 if bad or cycle else 0


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


if __name__ == "__main__":
    sys.exit(main())
