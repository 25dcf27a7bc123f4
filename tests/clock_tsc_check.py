#!/usr/bin/env python3
"""Boot check of the TSC calibration: runs the QEMU test driver with the given arguments, then
requires the logged "tsc: Detected %lu.%03lu MHz processor" to lie within 1 % of the host's TSC
rate. Under TCG the guest's TSC is the host's counter, so the host rate is measured here with
RDTSC against the monotonic clock."""
import ctypes
import mmap
import re
import subprocess
import sys
import time

TOLERANCE = 0.01


def host_tsc_mhz():
    # rdtsc; shl rdx, 32; or rax, rdx; ret
    code = bytes([0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3])
    buf = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    buf.write(code)
    addr = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    rdtsc = ctypes.CFUNCTYPE(ctypes.c_uint64)(addr)
    rates = []
    for _ in range(5):
        t0, c0 = time.perf_counter_ns(), rdtsc()
        time.sleep(0.2)
        c1, t1 = rdtsc(), time.perf_counter_ns()
        rates.append((c1 - c0) * 1000.0 / (t1 - t0))
    rates.sort()
    return rates[len(rates) // 2]


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("usage: clock_tsc_check.py DRIVER -- driver-args...")
        return 2
    sep = argv.index("--")
    driver, args = argv[:sep], argv[sep + 1:]
    rc = subprocess.call([sys.executable] + driver + args)
    if rc:
        return rc
    log = args[args.index("--log") + 1]
    with open(log, errors="replace") as f:
        text = f.read()
    m = re.search(r"tsc: Detected (\d+)\.(\d{3}) MHz processor", text)
    if not m:
        print("FAILED: no 'tsc: Detected ... MHz processor' line in %s" % log)
        return 1
    guest = int(m.group(1)) + int(m.group(2)) / 1000.0
    host = host_tsc_mhz()
    dev = abs(guest - host) / host
    print("tsc: guest %.3f MHz, host %.3f MHz, deviation %.3f %%" % (guest, host, dev * 100))
    if dev > TOLERANCE:
        print("FAILED: calibration more than 1 %% away from the host's TSC rate")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
