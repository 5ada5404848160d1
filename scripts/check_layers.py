#!/usr/bin/env python3
"""Fails on an include that points up a layer.

The program's layers, bottom up, and the files of each, as cmake/layers.txt
lists them once (the build gives each layer the include directories of the
layers below it only, so a wrong include fails to compile too; this check
also covers the files that one platform's build does not compile, such as
the Win32 backend on Linux).
A file may include headers of its own layer and of the layers below it.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The one list of the layers, which the build's link lines come from too.
LAYER_LIST = os.path.join(ROOT, "cmake", "layers.txt")


def read_layers(path):
    """(layer, path prefixes of its files), bottom up: the layers, then the
    programs beside them, which sit above every layer."""
    layers, beside = [], []
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] not in ("layer", "beside") or len(fields) < 4:
                sys.exit("%s: not a layer line: %s" % (path, line.rstrip()))
            (layers if fields[0] == "layer" else beside).append((fields[1], fields[3:]))
    return layers + beside


LAYERS = read_layers(LAYER_LIST)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    for level, (name, prefixes) in enumerate(LAYERS):
        if any(path.startswith(prefix) for prefix in prefixes):
            return level, name
    return None, None


def main():
    problems = []
    checked = 0
    for top in sorted({prefix.split("/")[0] for _, prefixes in LAYERS for prefix in prefixes}):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), ROOT)
                level, layer = layer_of(path)
                if level is None:
                    continue    # beside the layers (the image tool)
                checked += 1
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target_level, target_layer = layer_of(match.group(1))
                        if target_level is None:
                            if "/" in match.group(1):
                                problems.append("%s:%d: %s is in no layer" % (path, number, match.group(1)))
                        elif target_level > level:
                            problems.append("%s:%d: the %s layer includes %s of the %s layer above it"
                                            % (path, number, layer, match.group(1), target_layer))
    for problem in problems:
        print(problem)
    print("layers: %d files checked, %d includes point up or outside the layers" % (checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
