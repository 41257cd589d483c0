#!/usr/bin/env python3
"""The layers check against a table of probes: small sources compiled as files of a
deliverable (its include path, a face of its own for the probe that needs one), each
breaking the layers one way. A probe is refused either by the include path (the compile
does not find the header) or by check_layers.py on the depfile and symbols of its object;
the clean probe passes. Prints one line per probe and fails when any probe comes through.

Usage: probe_table.py SOURCE BUILD NAME=OBJECTS...
"""

import os
import subprocess
import sys

# probe, how it is refused, what the refusal names
TABLE = [
    ("clean", "passes", ""),
    ("system_header_in_cpp", "check", "sqlite3.h"),
    ("system_header_in_inc", "check", "sqlite3.h"),
    ("system_header_in_hpp", "check", "sqlite3.h"),
    ("system_header_through_macro", "check", "sqlite3.h"),
    ("system_header_inside_face", "check", "sqlite3.h"),
    ("internal_by_include_path", "include path", "platform/foundation/internal/LazyLibrary.h"),
    ("internal_by_relative_path", "check", "platform/foundation/internal/LazyLibrary.h"),
    ("testing_by_include_path", "include path", "platform/foundation/testing/FetchSeams.h"),
    ("testing_by_relative_path", "check", "platform/foundation/testing/FetchSeams.h"),
    ("device_root_by_include_path", "include path", "platform/device/DeviceRoot.h"),
    ("test_seam_call", "check", "foundation::testing::ScopedFetchTimeout"),
]


def main():
    source, build = sys.argv[1], sys.argv[2]
    objects = dict(argument.split("=", 1) for argument in sys.argv[3:])
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
    probes = os.path.join("tests", "layers", "probes")
    failures = 0
    for probe, expected, named in TABLE:
        built = subprocess.run(["cmake", "--build", build, "--target", "layers_probe_" + probe],
                               capture_output=True, text=True)
        compiled = built.returncode == 0
        if expected == "include path":
            came_through = compiled or named not in built.stdout + built.stderr \
                or "No such file" not in built.stdout + built.stderr
            outcome = "compiled" if compiled else "not found by the compiler"
        elif not compiled:
            came_through, outcome = True, "did not compile:\n" + built.stdout + built.stderr
        else:
            checked = subprocess.run([sys.executable, check, "deliverable", "--source", source, "--build", build,
                                      "--own", probes, "--face-root", os.path.join(source, probes, "face"),
                                      objects[probe]], capture_output=True, text=True)
            refused = checked.returncode != 0
            if expected == "passes":
                came_through = refused
                outcome = "refused:\n" + checked.stdout if refused else "passes the check"
            else:
                came_through = not refused or named not in checked.stdout
                outcome = ("refused by the check: " + checked.stdout.splitlines()[0]) if refused \
                    else "passes the check"
        print("%-30s %-13s %s %s" % (probe, expected, "WRONG:" if came_through else "ok:", outcome))
        failures += came_through
    if failures:
        print("%d probes came through" % failures)
        return 1
    print("every probe is refused, the clean one passes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
