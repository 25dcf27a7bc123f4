#!/usr/bin/env python3
"""Writes a small ACPI MADT ("APIC") for QEMU's -acpitable file=, optionally damaged.

The table holds one enabled local APIC (id 0), one I/O APIC at 0xfec00000 (GSI base 0) and,
with --zero-length, a final entry of type 5 whose length byte is 0: a table walker that trusts
the length would loop on it for ever.
"""
import argparse
import struct


def entry(etype, body):
    return struct.pack("<BB", etype, 2 + len(body)) + body


def build(zero_length):
    entries = entry(0, struct.pack("<BBI", 0, 0, 1))                    # local APIC, enabled
    entries += entry(1, struct.pack("<BBII", 0, 0, 0xFEC00000, 0))      # I/O APIC, GSI base 0
    if zero_length:
        entries += struct.pack("<BB", 5, 0) + bytes(10)                  # length 0: malformed
    body = struct.pack("<II", 0xFEE00000, 1) + entries                   # LAPIC address, PCAT_COMPAT
    length = 36 + len(body)
    header = struct.pack("<4sIBB6s8sI4sI", b"APIC", length, 3, 0, b"QUARN ", b"QUARNTST",
                         1, b"QRN ", 1)
    table = bytearray(header + body)
    table[9] = (-sum(table)) & 0xFF                                     # checksum byte
    return bytes(table)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("out")
    ap.add_argument("--zero-length", action="store_true")
    args = ap.parse_args()
    with open(args.out, "wb") as f:
        f.write(build(args.zero_length))


if __name__ == "__main__":
    main()
