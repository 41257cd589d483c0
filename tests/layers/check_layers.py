#!/usr/bin/env python3
"""Checks the layers on the include graph the compiler itself wrote (its depfiles, as
Ninja keeps them: `ninja -t deps`), not on include lines.

  check_layers.py deliverable --source S --build B --own FOLDER [--face-root DIR]... OBJECT...
      Every header an object of a deliverable read is a face of a phone framework (a header
      at the top of platform/<framework>/), in shared/, in the deliverable's own folder, or
      one of the C, C++ and POSIX library's (the C library's and the kernel's headers as
      Debian installs them, the C++ library's, the compiler's own). No object calls a test
      seam (a symbol of a framework's `testing` namespace, or one named ...ForTesting).

  check_layers.py floors --source S --build B OBJECT...
      An object of platform/<folder>/ reads headers of its own folder and of lower floors
      only, never a test seam (unless it is a seam itself), the deliverables or the tools;
      every folder of platform/ has a floor.

  check_layers.py exports FILE...
      Nothing that ships exports a test seam (`nm -D`).

A problem is printed as one line naming the object and what it reached; the exit status
is 1 when there is any.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

# The floors of platform/, lowest first. A folder may include the folders of lower floors.
FLOORS = [
    ["device"],  # the device root, the environment foundation reads, ErrorOr
    ["objc"],
    ["foundation"],
    ["coredata", "webkit", "preferences", "devicefacts"],
    ["uikit"],
    ["social", "messageui", "eventkit", "notes", "substrate", "appsupport"],
    ["springboard", "actionmenu"],
]
FLOOR = {folder: level for level, folders in enumerate(FLOORS) for folder in folders}

# Folders of platform/ that are no phone framework: the deliverables never see them.
NOT_FRAMEWORKS = {"device", "devicefacts"}
FRAMEWORKS = set(FLOOR) - NOT_FRAMEWORKS

# A call into a framework's test seams, or a seam by its old name.
SEAM_SYMBOL = re.compile(r"(?<![\w:])(%s)::testing::|ForTesting\b" % "|".join(sorted(FRAMEWORKS | NOT_FRAMEWORKS)))


def real(path):
    return os.path.realpath(path)


# ---- The depfiles ----


def ninja_deps(build, objects):
    """{object: [headers and sources it read]} from Ninja's deps log."""
    relative = [os.path.relpath(o, build) if os.path.isabs(o) else o for o in objects]
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"] + relative,
                         capture_output=True, text=True, check=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line[0].isspace():
            name = line.split(":", 1)[0]
            current = deps.setdefault(name, []) if "deps not found" not in line else None
        elif current is not None:
            path = line.strip()
            current.append(real(path if os.path.isabs(path) else os.path.join(build, path)))
    return {o: deps.get(r) for o, r in zip(objects, relative)}


def make_depfile(obj):
    """The same from a depfile beside the object (other generators)."""
    try:
        text = open(obj + ".d").read()
    except OSError:
        return None
    text = text.replace("\\\n", " ").split(":", 1)[1]
    return [real(p) for p in text.split() if p != "\\"]


def read_deps(build, objects):
    deps = ninja_deps(build, objects) if os.path.exists(os.path.join(build, ".ninja_deps")) else {}
    for obj in objects:
        if not deps.get(obj):
            deps[obj] = make_depfile(obj)
    return deps


def objects_read(args, problems):
    """(object's name, its own source, what it read) for each object; one without a
    depfile is a problem."""
    deps = read_deps(args.build, args.objects)
    for obj in args.objects:
        name = os.path.relpath(obj, args.build)
        if deps[obj]:
            yield obj, name, deps[obj][0], deps[obj][1:]
        else:
            problems.append("%s: no depfile (build it first, with Ninja)" % name)


# ---- What a deliverable may read ----


def standard_headers():
    """The C library's and the kernel's headers as installed, by their real paths."""
    try:
        listed = subprocess.run(["dpkg-query", "-L", "libc6-dev", "linux-libc-dev"],
                                capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = glob.glob("/usr/include/*.h") + glob.glob("/usr/include/*/bits/**", recursive=True)
    return {real(p) for p in listed if p.startswith("/usr/include/")}


def is_compilers_own(path):
    # The C++ library, and the compiler's builtin headers (stddef.h, the vector types).
    return re.search(r"/include/([\w-]+/)?c\+\+/", path) is not None or path.startswith("/usr/lib/gcc/") \
        or re.match(r"/usr/lib/(llvm-[\d.]+/lib/)?clang/", path) is not None


def face_of(path, source):
    """The framework whose face `path` is, or None."""
    relative = os.path.relpath(path, source)
    parts = relative.split(os.sep)
    if len(parts) == 3 and parts[0] == "platform" and parts[1] in FRAMEWORKS and parts[2].endswith(".h"):
        return parts[1]
    return None


def under(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def undefined_symbols(obj):
    out = subprocess.run(["nm", "-C", "-u", obj], capture_output=True, text=True).stdout
    return [line.split(None, 1)[-1] for line in out.splitlines() if line.strip()]


def check_deliverable(args):
    source = real(args.source)
    allowed_folders = [os.path.join(source, "shared"), os.path.join(source, args.own)]
    face_roots = [real(r) for r in args.face_root]
    standard = standard_headers()
    problems = []
    told = set()  # each header once, with the first object that reads it
    for obj, name, _, read in objects_read(args, problems):
        for path in read:
            if any(under(path, f) for f in allowed_folders) or face_of(path, source) \
                    or any(under(path, r) for r in face_roots) \
                    or path in standard or is_compilers_own(path) or path in told:
                continue
            told.add(path)
            problems.append("%s: reads %s, which is neither a framework's face nor shared/, the "
                            "deliverable's own folder or the C, C++ and POSIX library"
                            % (name, os.path.relpath(path, source) if under(path, source) else path))
        for symbol in undefined_symbols(obj):
            if SEAM_SYMBOL.search(symbol):
                problems.append("%s: calls %s, a test seam" % (name, symbol))
    return problems


# ---- The floors of platform/ ----


def platform_folder(path, source):
    parts = os.path.relpath(path, source).split(os.sep)
    return parts[1] if len(parts) >= 3 and parts[0] == "platform" else None


def check_floors(args):
    source = real(args.source)
    problems = []
    for folder in sorted(os.listdir(os.path.join(source, "platform"))):
        if os.path.isdir(os.path.join(source, "platform", folder)) and folder not in FLOOR:
            problems.append("platform/%s: a folder without a floor; give it one in %s"
                            % (folder, os.path.basename(__file__)))
    for obj, name, own_source, read in objects_read(args, problems):
        folder = platform_folder(own_source, source)
        is_seam = os.sep + "testing" + os.sep in own_source
        for path in read:
            shown = os.path.relpath(path, source)
            if "/nlohmann/" in path:
                problems.append("%s: reads %s: JSON belongs to the tools" % (name, path))
            if not under(path, source):
                continue
            top = shown.split(os.sep)[0]
            if top in ("plugin", "composer", "shared", "tools", "tests"):
                problems.append("%s: reads %s: platform code knows nothing above it" % (name, shown))
                continue
            other = platform_folder(path, source)
            if other is None or folder is None:
                continue
            if os.sep + "testing" + os.sep in shown and not is_seam:
                problems.append("%s: reads %s, a test seam, into what ships" % (name, shown))
            if other != folder and FLOOR.get(other, 99) >= FLOOR.get(folder, -1):
                problems.append("%s: platform/%s (floor %d) reads %s (floor %s)" % (
                    name, folder, FLOOR.get(folder, -1), shown, FLOOR.get(other, "none")))
    return problems


# ---- What ships ----


def check_exports(args):
    problems = []
    for path in args.files:
        out = subprocess.run(["nm", "-D", "-C", "--defined-only", path],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if SEAM_SYMBOL.search(line):
                problems.append("%s exports %s, a test seam" % (path, line.split(None, 2)[-1]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    deliverable = sub.add_parser("deliverable")
    deliverable.add_argument("--source", required=True)
    deliverable.add_argument("--build", required=True)
    deliverable.add_argument("--own", required=True)
    deliverable.add_argument("--face-root", action="append", default=[])
    deliverable.add_argument("objects", nargs="+")
    floors = sub.add_parser("floors")
    floors.add_argument("--source", required=True)
    floors.add_argument("--build", required=True)
    floors.add_argument("objects", nargs="+")
    exports = sub.add_parser("exports")
    exports.add_argument("files", nargs="+")
    args = parser.parse_args()
    # CMake hands a list of objects as one argument separated by semicolons.
    for name in ("objects", "files"):
        if hasattr(args, name):
            setattr(args, name, [p for a in getattr(args, name) for p in a.split(";") if p])

    problems = {"deliverable": check_deliverable, "floors": check_floors, "exports": check_exports}[args.what](args)
    for problem in problems:
        print(problem)
    if problems:
        print("%d problems break the layers" % len(problems))
        return 1
    print("the layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
