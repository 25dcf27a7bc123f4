#!/usr/bin/env python3
"""Boot check of the log's time stamps on secondary CPUs: runs the QEMU test driver (with the
stamps kept in its log) and requires every stamp from "smp: Bringing up secondary CPUs" on to be
non-zero and not earlier than that line's stamp by more than one tick (4 ms at 250 Hz: each CPU's
scheduler clock may run up to one tick ahead of the system clock it is anchored to). A CPU whose
clock was never anchored stamps its first messages with 0 or with a constant from early boot."""
import re
import subprocess
import sys

STAMP = re.compile(r"^\[\s*(\d+)\.(\d{6})\] ")
FIRST = "smp: Bringing up secondary CPUs"
TICK_US = 4000


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("usage: smp_stamp_check.py DRIVER -- driver-args...")
        return 2
    sep = argv.index("--")
    driver, args = argv[:sep], argv[sep + 1:]
    rc = subprocess.call([sys.executable] + driver + ["--keep-stamps"] + args)
    if rc:
        return rc
    log = args[args.index("--log") + 1]
    base = None
    checked = 0
    bad = []
    with open(log, errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = STAMP.match(line)
            if not m:
                continue
            us = int(m.group(1)) * 1000000 + int(m.group(2))
            if base is None:
                if FIRST in line:
                    base = us
                continue
            checked += 1
            if us == 0 or us < base - TICK_US:
                bad.append("%s:%d: %s" % (log, n, line.rstrip()))
    if base is None:
        print("FAILED: no stamped '%s' line in %s" % (FIRST, log))
        return 1
    if not checked:
        print("FAILED: no stamped line after '%s'" % FIRST)
        return 1
    for b in bad[:10]:
        print("FAILED: stamp before the bring-up began: " + b)
    print("stamps: %d lines checked after bring-up at %d us, %d bad" % (checked, base, len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
