#!/usr/bin/env python3
"""Fails when a user-space test source depends on a header from outside the project.

Runs the compiler in dependency mode (-M) over each source with the flags the test build uses
and accepts only files below the source tree or the compiler's own freestanding include
directory (stddef.h, stdint.h, stdarg.h). A host C library or kernel-interface header is an
error: every number and layout the test programs use comes from the project's own headers.
Writes the stamp file on success.
"""
import argparse
import os
import shlex
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--freestanding-include", required=True)
    ap.add_argument("--flags", required=True, help="compile flags, one shell-quoted string")
    ap.add_argument("--stamp", required=True)
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()

    allowed = [os.path.realpath(args.source_dir) + os.sep,
               os.path.realpath(args.freestanding_include) + os.sep]
    flags = shlex.split(args.flags)
    bad = []
    for src in args.sources:
        out = subprocess.run([args.compiler, *flags, "-M", src], capture_output=True, text=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            return 1
        deps = out.stdout.replace("\\\n", " ").split(":", 1)[1].split()
        for dep in deps:
            path = os.path.realpath(dep)
            if not any(path.startswith(a) for a in allowed):
                bad.append((src, dep))
    if bad:
        for src, dep in bad:
            print(f"check-user-deps: {os.path.relpath(src, args.source_dir)} includes {dep}, "
                  "which is not one of the project's headers", file=sys.stderr)
        return 1
    with open(args.stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
