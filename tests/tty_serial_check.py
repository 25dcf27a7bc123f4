#!/usr/bin/env python3
"""Boots the serial cases with a second UART whose output goes to a file, then checks that the
file holds the 1 MiB pattern the guest wrote, whole and in order."""
import subprocess
import sys
import os

def pattern(n):
    return bytes(((i * 131 + (i >> 10) * 7) & 0xff) for i in range(n))

def main():
    out, driver = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if os.path.exists(out):
        os.unlink(out)
    rc = subprocess.call([sys.executable, driver, "--qemu-arg=-serial", "--qemu-arg=file:" + out] + args)
    if rc != 0:
        return rc
    with open(out, "rb") as f:
        data = f.read()
    want = pattern(1 << 20)
    if data != want:
        first = next((i for i in range(min(len(data), len(want))) if data[i] != want[i]), None)
        print("serial: second port received %d bytes, want %d; first difference at %s"
              % (len(data), len(want), first))
        return 1
    print("serial: 1 MiB arrived whole and in order")
    return 0

if __name__ == "__main__":
    sys.exit(main())
