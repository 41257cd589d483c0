#!/usr/bin/env python3
"""Checks the include lines of the source tree against the layers.

- A file of a deliverable (plugin/, composer/, shared/) includes only phone framework
  headers (platform/<framework>/), shared/, its own folder and the standard C, C++ and
  POSIX library.
- A folder of platform/ includes only its own headers and folders on lower floors, never
  the deliverables or the tools, nor nlohmann/json.

The include path keeps the deliverables away from platform/device; this check also
catches what an include path cannot hide, such as system headers of third-party
libraries. Usage: check_includes.py SOURCE_DIR
"""

import pathlib
import re
import sys

# The floors of platform/, lowest first. A folder may include the folders of lower floors.
FLOORS = [
    ["device"],  # the device root and the environment foundation reads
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

# Headers of the frameworks' folders that only the stand-in's own side uses.
STAND_IN_ONLY = {
    "platform/foundation/PlistIO.h",
    "platform/foundation/UnixSocketAddress.h",
    "platform/objc/ImageLoader.h",
    "platform/uikit/UIImageLimits.h",
    "platform/uikit/WebPageText.h",
    "platform/substrate/DynamicLibraryLoader.h",
    "platform/actionmenu/ActionMenuHost.h",
}

# A header every floor may use: it includes nothing but the standard library (checked).
LEAVES = set()

# The C library and POSIX, as the phone has them too.
SYSTEM_HEADERS = {
    "assert.h", "ctype.h", "dirent.h", "dlfcn.h", "errno.h", "fcntl.h", "inttypes.h",
    "limits.h", "math.h", "poll.h", "pthread.h", "pwd.h", "signal.h", "stdarg.h",
    "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "strings.h", "time.h",
    "unistd.h",
}
SYSTEM_PREFIXES = ("sys/", "netinet/", "arpa/")

# The compiler's own vector types, each behind a test of the processor it is for: the
# phone's compiler has arm_neon.h as this one has the x86 headers.
VECTOR_HEADERS = {"emmintrin.h", "immintrin.h", "arm_neon.h"}

# Includes the deliverables still carry, each until its file is moved to phone-shaped
# calls; delete a line once its include is gone.
EXCEPTIONS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def includes(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == "<", match.group(2)


def is_standard(name):
    # The C++ library's headers have no extension; the C library's and POSIX's are listed.
    return ("." not in name and "/" not in name) or name in SYSTEM_HEADERS \
        or name in VECTOR_HEADERS or name.startswith(SYSTEM_PREFIXES)


def deliverable_problem(own, angle, name):
    if angle:
        return None if is_standard(name) else "a library outside the phone's frameworks"
    if name.startswith("shared/") or name.startswith(own + "/"):
        return None
    parts = name.split("/")
    if len(parts) == 3 and parts[0] == "platform":
        if parts[1] in NOT_FRAMEWORKS or parts[1] not in FLOOR:
            return "no framework of the phone"
        if name in STAND_IN_ONLY:
            return "a header of the stand-in's own side"
        return None
    return "neither a framework header nor shared/"


def platform_problem(folder, angle, name):
    if angle:
        # JSON is what the tools show people and scripts; the frameworks have none.
        return "JSON belongs to the tools" if name.startswith("nlohmann/") else None
    top = name.split("/")[0]
    if top in ("plugin", "composer", "shared", "tools"):
        return "platform code includes " + top + "/"
    parts = name.split("/")
    if top != "platform" or len(parts) != 3:
        return None
    other = parts[1]
    if other == folder or name in LEAVES:
        return None
    if other not in FLOOR:
        return "platform/" + other + " has no floor"
    if FLOOR[other] >= FLOOR[folder]:
        return "platform/%s (floor %d) includes platform/%s (floor %d)" % (
            folder, FLOOR[folder], other, FLOOR[other])
    return None


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp"))


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    problems = []
    used_exceptions = set()

    for deliverable in ("plugin", "composer", "shared"):
        for path in sources(root / deliverable):
            relative = path.relative_to(root).as_posix()
            for number, angle, name in includes(path):
                problem = deliverable_problem(deliverable, angle, name)
                if problem and (relative, name) in EXCEPTIONS:
                    used_exceptions.add((relative, name))
                elif problem:
                    problems.append("%s:%d: includes %s: %s" % (relative, number, name, problem))

    for folder in sorted(p for p in (root / "platform").iterdir() if p.is_dir()):
        if folder.name not in FLOOR:
            problems.append("platform/%s: a folder without a floor; give it one in %s"
                            % (folder.name, pathlib.Path(__file__).name))
            continue
        for path in sources(folder):
            relative = path.relative_to(root).as_posix()
            for number, angle, name in includes(path):
                problem = platform_problem(folder.name, angle, name)
                if problem:
                    problems.append("%s:%d: includes %s: %s" % (relative, number, name, problem))

    for leaf in LEAVES:
        for number, angle, name in includes(root / leaf):
            if not (angle and is_standard(name)):
                problems.append("%s:%d: a leaf header includes %s" % (leaf, number, name))

    for relative, name in sorted(EXCEPTIONS - used_exceptions):
        problems.append("%s no longer includes %s: remove the exception" % (relative, name))

    for problem in problems:
        print(problem)
    if problems:
        print("%d include lines break the layers" % len(problems))
        return 1
    print("the include lines keep to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
