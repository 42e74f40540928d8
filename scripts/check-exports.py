#!/usr/bin/env python3
"""Checks the dynamic symbol table of libtessim against its public headers.

The library must export the classes and functions that the headers mark TESSIM_API, and nothing
else of its own: nothing of tessim::detail, nothing of an anonymous namespace, no C function of
the minizip compatibility layer, no framework code compiled into it. That is the surface a
Windows build has, where only the marked classes are exported.

usage: scripts/check-exports.py LIBTESSIM HEADER_DIR...
  HEADER_DIR: directories holding tessim's public headers (archive/*.h; *_p.h are skipped).
"""

import pathlib
import re
import subprocess
import sys

# What the compiler puts around the name of the entity that a symbol belongs to.
DECORATIONS = (
    "vtable for ", "VTT for ", "typeinfo for ", "typeinfo name for ", "guard variable for ",
    "virtual thunk to ", "non-virtual thunk to ", "covariant return thunk to ",
    "reference temporary #", "transaction clone for ",
)
FORBIDDEN = re.compile(r"tessim::detail|\(anonymous namespace\)")
# Operators whose characters would read as template brackets or parentheses.
OPERATOR = re.compile(r"operator(<<=|>>=|<<|>>|<=>|<=|>=|<|>|\(\)|\[\]|->\*|->|[^\s(]+)")


def is_function_type_info(symbol: str) -> bool:
    """True for the type_info of a function type, such as "typeinfo for int (void*, void*)",
    which clang's -fsanitize=function emits for every function whose address is taken."""
    for prefix in ("typeinfo for ", "typeinfo name for "):
        if symbol.startswith(prefix):
            type_name = symbol[len(prefix):]
            return owner_of(type_name) != type_name and type_name.rstrip().endswith(")")
    return False


def owner_of(symbol: str) -> str:
    """The qualified name of the class member, function or object that `symbol` is part of:
    decorations, return type, parameters and local names stripped."""
    name = symbol
    changed = True
    while changed:
        changed = False
        for prefix in DECORATIONS:
            if name.startswith(prefix):
                name = name[len(prefix):]
                changed = True
    if name.startswith("construction vtable for "):
        name = name.split("-in-", 1)[-1]
    name = OPERATOR.sub("operatorX", name)
    depth = 0
    last_space = -1
    for i, c in enumerate(name):
        if c in "<(":
            if c == "(" and depth == 0:
                candidate = name[last_space + 1:i]
                # A return type "decltype (...)" comes before the name.
                if candidate not in ("", "decltype"):
                    return candidate
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0:
            last_space = i
    return name[last_space + 1:]


def header_exports(directories):
    headers = [h for d in directories for h in sorted(pathlib.Path(d).glob("*.h"))
               if not h.name.endswith("_p.h")]
    if not headers:
        sys.exit(f"check-exports: no public headers in {' '.join(directories)}")
    classes, functions = set(), set()
    for header in headers:
        text = header.read_text()
        classes.update(re.findall(r"\b(?:class|struct)\s+TESSIM_API\s+([A-Za-z_]\w*)", text))
        for line in re.findall(r"^\s*TESSIM_API\s+[^;]*", text, re.M):
            match = re.search(r"([A-Za-z_]\w*)\s*\(", line)
            if match:
                functions.add(match.group(1))
    return classes, functions


def main(argv):
    if len(argv) < 3:
        print("usage: scripts/check-exports.py LIBTESSIM HEADER_DIR...", file=sys.stderr)
        return 2
    library, directories = argv[1], argv[2:]
    classes, functions = header_exports(directories)
    for required in ("CZipReader", "CZipWriter", "CMiniZipIO"):
        if required not in classes:
            print(f"check-exports: the headers in {' '.join(directories)} do not mark {required} "
                  "TESSIM_API", file=sys.stderr)
            return 1

    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                             capture_output=True, text=True).stdout
    # "ADDRESS TYPE NAME"; demangled names contain blanks.
    symbols = sorted({line.split(" ", 2)[2] for line in listing.splitlines()
                      if line.count(" ") >= 2})

    bad = []
    for symbol in symbols:
        if FORBIDDEN.search(symbol):
            bad.append(symbol)
            continue
        owner = owner_of(symbol)
        parts = owner.split("::")
        if parts[0] == "tessim" and len(parts) >= 2:
            head = re.sub(r"<.*", "", parts[1])
            if head in classes or (len(parts) == 2 and head in functions):
                continue
        # Describes a signature, not an entity of the library; only sanitizer builds have them.
        if is_function_type_info(symbol):
            continue
        # libstdc++'s namespaces have default visibility, so standard templates instantiated in
        # the library (std::vector<unsigned char>::_M_default_append, ...) come out as weak
        # definitions: copies of the standard library's own code, not part of tessim. One
        # instantiated over an internal type of tessim is caught above.
        if parts[0] in ("std", "__gnu_cxx"):
            continue
        bad.append(symbol)

    missing = []
    for name in sorted(classes):
        if f"typeinfo for tessim::{name}" not in symbols:
            missing.append(f"typeinfo for tessim::{name}")
        if not any(s.startswith(f"tessim::{name}::{name}(") for s in symbols):
            missing.append(f"a constructor of tessim::{name}")
    for name in sorted(functions):
        if not any(s.startswith(f"tessim::{name}(") for s in symbols):
            missing.append(f"tessim::{name}()")

    status = 0
    if missing:
        print(f"check-exports: {library} does not export what its headers declare:", file=sys.stderr)
        for m in missing:
            print(f"  {m}", file=sys.stderr)
        status = 1
    if bad:
        print(f"check-exports: {library} exports symbols that are not part of its public classes:",
              file=sys.stderr)
        for b in bad:
            print(f"  {b}", file=sys.stderr)
        status = 1
    if status == 0:
        print(f"check-exports: {pathlib.Path(library).name} exports {len(symbols)} symbols, all of "
              f"{', '.join(sorted(classes))} and {', '.join(sorted(functions)) or 'no functions'}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
