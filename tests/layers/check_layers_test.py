#!/usr/bin/env python3
"""The include check on small trees of its own: units that include each
other inside a folder fail it with the cycle named, a header and its source
file count as one unit, and includes between folders are judged as before."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts" / "check-layers"


def check(files):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        for name, includes in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(f'#include "{i}"\n' for i in includes))
        run = subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True, text=True)
        return run.returncode, run.stdout


def expect(name, files, code, lines):
    got_code, out = check(files)
    missing = [line for line in lines if line not in out.splitlines()]
    if got_code != code or missing or (code == 0 and out):
        print(f"{name}: expected status {code} and lines {lines}, got status {got_code} and:\n{out}")
        return False
    return True


CASES = [
    # A header and its source file are one unit: a.cpp including a.h is no cycle,
    # nor is a tree of units.
    ("a tree of units", {"base/a.h": [], "base/a.cpp": ["base/a.h", "base/b.h"], "base/b.h": ["base/c/d.h"],
                         "base/b.cpp": ["base/b.h"], "base/c/d.h": []}, 0, []),
    # The header of one unit and the source file of the other close the cycle.
    ("two units", {"base/a.h": ["base/b.h"], "base/b.h": [], "base/b.cpp": ["base/b.h", "base/a.h"]}, 1,
     ["src/base/: units include each other in a cycle: base/a -> base/b -> base/a",
      "  src/base/a.h:1: base/a includes base/b",
      "  src/base/b.cpp:2: base/b includes base/a"]),
    # Subfolders belong to their folder; the shortest cycle through the knot's
    # first unit by name is shown, with every unit of the knot.
    ("a knot across subfolders", {"platform/x.cpp": ["platform/y/y.h"], "platform/y/y.h": ["platform/z.h"],
                                  "platform/z.h": ["platform/x.h", "platform/w.h"], "platform/x.h": [],
                                  "platform/w.h": ["platform/y/y.h"]}, 1,
     ["src/platform/: units include each other in a cycle: platform/w -> platform/y/y -> platform/z -> platform/w",
      "  (all of platform/w, platform/x, platform/y/y, platform/z reach each other)"]),
    # Every file directly in src/ belongs to the process entry, which may
    # include the application but not what lies beside the layers below it.
    ("the process entry", {"main.cpp": ["app/a.h"], "modes.cpp": ["shell/s.h"], "app/a.h": [], "shell/s.h": []}, 1,
     ['src/modes.cpp:1: main includes "shell/s.h" of shell, which is not below it']),
    # Units of different folders never form a cycle here; the layers judge them.
    ("across folders", {"base/a.h": ["platform/b.h"], "platform/b.h": ["base/a.h"]}, 1,
     ['src/base/a.h:1: base includes "platform/b.h" of platform, which is not below it']),
]

if __name__ == "__main__":
    results = [expect(*case) for case in CASES]
    sys.exit(0 if all(results) else 1)
