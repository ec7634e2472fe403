#!/usr/bin/env python3
"""Refuses an #include in product code that climbs out of its folder.

Each library reaches another only through the include roots of the
libraries it links (nv_include_root), which the compile probes of this
folder check. A relative path ("../../src/parameters/eError.h") or an
absolute one would walk round that wall: the compiler finds the header
beside the including file whatever the library links. This check lists
every such include in the product sources - everything under SOURCE_ROOT
but tests/, bench/, examples/, hidden folders and build trees - and exits 1
when there is one.

usage: relative_includes.py SOURCE_ROOT
"""

import os
import re
import sys

SKIPPED_TOP = {"tests", "bench", "examples"}
EXTENSIONS = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".tpp")
# #include, #include_next, #import and __has_include(...), with "..." or <...>.
DIRECTIVE = re.compile(r'^\s*#\s*(?:include|include_next|import)\s*([<"])([^>"]*)[>"]')
HAS_INCLUDE = re.compile(r'__has_include(?:_next)?\s*\(\s*([<"])([^>"]*)[>"]')


def climbs(path):
    """True for a path that leaves the including file's folder."""
    return path.startswith("/") or ".." in re.split(r"[/\\]", path)


def product_files(root):
    for folder, dirs, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        keep = []
        for name in sorted(dirs):
            if name.startswith("."):
                continue
            if relative == "." and name in SKIPPED_TOP:
                continue
            if os.path.exists(os.path.join(folder, name, "CMakeCache.txt")):
                continue  # a build tree inside the source tree
            keep.append(name)
        dirs[:] = keep
        for name in sorted(files):
            if name.endswith(EXTENSIONS):
                yield os.path.join(folder, name)


def offences(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            for match in [DIRECTIVE.match(line)] + list(HAS_INCLUDE.finditer(line)):
                if match and climbs(match.group(2)):
                    yield number, line.strip()


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    root = os.path.abspath(argv[1])
    checked = 0
    found = 0
    for path in product_files(root):
        checked += 1
        for number, text in offences(path):
            found += 1
            print(f"{os.path.relpath(path, root)}:{number}: {text}: leaves its folder by a "
                  "relative path; include the header through the include root of a "
                  "library this one links")
    if found:
        print(f"{found} include(s) outside the include roots in {checked} product files")
        return 1
    if checked == 0:
        print(f"no product source under {root}")
        return 1
    print(f"{checked} product files, every include through an include root")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
