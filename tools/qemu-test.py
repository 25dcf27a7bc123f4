#!/usr/bin/env python3
"""Boot a Quarn image under QEMU, capture its serial log and judge it.

Used by ctest for every kernel test. A run fails on: a time-out, an unexpected panic or oops,
a missing expected line (expectations are matched in order), a rejected line, and for in-kernel
suites a missing closing line, a failed case or an empty run. The serial log is kept in the
given log file so that a failure can be read afterwards.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

ANSI_TS = re.compile(r"^\[\s*\d+\.\d+\] ")
KTEST_CLOSE = re.compile(r"^ktest: (\d+) passed, (\d+) failed$")


def clean(line):
    line = line.replace("\r", "")
    return ANSI_TS.sub("", line)


def send_monitor(path, command):
    """Send one command line to QEMU's human monitor on a UNIX socket."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        time.sleep(0.3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--qemu-arg", action="append", default=[], help="extra QEMU argument (repeatable)")
    ap.add_argument("--memory", default="128M")
    ap.add_argument("--smp", default="1")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--log", required=True)
    ap.add_argument("--expect", action="append", default=[], help="text that must appear, in order")
    ap.add_argument("--reject", action="append", default=[], help="text that must not appear")
    ap.add_argument("--expect-re", action="append", default=[],
                    help="regular expression that some line must match (order-free); handy where a "
                         "literal would upset CMake's list handling, such as an unbalanced '['")
    ap.add_argument("--expect-panic", help="the panic message this run must end in")
    ap.add_argument("--expect-exit", action="store_true", help="QEMU must exit by itself in time")
    ap.add_argument("--ktest", action="store_true", help="judge the in-kernel suites' lines")
    ap.add_argument("--keep-stamps", action="store_true",
                    help="write lines to the log file with their time stamps (matching ignores them)")
    ap.add_argument("--stop-after", help="stop QEMU once this text appears")
    ap.add_argument("--monitor-cmd-after", nargs=2, metavar=("TEXT", "CMD"),
                    help="once TEXT appears in the serial log, send CMD to QEMU's human monitor")
    args = ap.parse_args()

    cmd = ["qemu-system-x86_64", "-machine", "pc", "-no-reboot", "-display", "none",
           "-monitor", "none", "-serial", "stdio", "-m", args.memory, "-smp", args.smp,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.image, "-append", args.append]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    if args.smp.split(",")[0] != "1":
        cmd += ["-accel", "tcg,thread=multi"]
    monitor_path = None
    if args.monitor_cmd_after:
        import tempfile
        monitor_dir = tempfile.mkdtemp(prefix="qemu-mon-")
        monitor_path = os.path.join(monitor_dir, "monitor.sock")
        cmd[cmd.index("-monitor") + 1] = "unix:%s,server,nowait" % monitor_path
    cmd += args.qemu_arg

    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    lines = []
    timed_out = False
    exited_by_itself = False
    stop_text = args.stop_after
    if args.expect_panic and not args.expect_exit:
        stop_text = stop_text or "---[ end Kernel panic"
    start = time.monotonic()
    with open(args.log, "w") as log:
        log.write("# " + " ".join(cmd) + "\n")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        buf = b""
        stopping_at = None
        monitor_sent = False
        while True:
            now = time.monotonic()
            if now - start > args.timeout:
                timed_out = True
                break
            if stopping_at is not None and now > stopping_at:
                break
            chunk = proc.stdout.read(65536)
            if chunk:
                buf += chunk
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    text = raw.decode("utf-8", "replace")
                    line = clean(text)
                    lines.append(line)
                    log.write((text.replace("\r", "") if args.keep_stamps else line) + "\n")
                    log.flush()
                    if (monitor_path and not monitor_sent
                            and args.monitor_cmd_after[0] in line):
                        monitor_sent = True
                        send_monitor(monitor_path, args.monitor_cmd_after[1])
                        log.write("# monitor: %s\n" % args.monitor_cmd_after[1])
                    if stop_text and stop_text in line and stopping_at is None:
                        stopping_at = time.monotonic() + 0.5
            elif proc.poll() is not None:
                exited_by_itself = True
                break
            else:
                time.sleep(0.02)
        if buf:
            line = clean(buf.decode("utf-8", "replace"))
            lines.append(line)
            log.write(line + "\n")
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if monitor_path:
            import shutil
            shutil.rmtree(os.path.dirname(monitor_path), ignore_errors=True)
        log.write("# elapsed %.1fs, qemu status %s\n" % (time.monotonic() - start, proc.returncode))

    failures = []
    if timed_out:
        failures.append("timed out after %.0fs" % args.timeout)
    if args.expect_exit and not exited_by_itself:
        failures.append("QEMU did not exit by itself")

    pos = 0
    for exp in args.expect:
        while pos < len(lines) and exp not in lines[pos]:
            pos += 1
        if pos == len(lines):
            failures.append("missing (in order): %r" % exp)
            break
        pos += 1
    for pattern in args.expect_re:
        rx = re.compile(pattern)
        if not any(rx.search(l) for l in lines):
            failures.append("no line matches: %r" % pattern)
    for rej in args.reject:
        for line in lines:
            if rej in line:
                failures.append("rejected line present: %r" % line)
                break

    panic_lines = [l for l in lines if "Kernel panic - not syncing:" in l]
    if args.expect_panic:
        if not any(args.expect_panic in l for l in panic_lines):
            failures.append("expected panic not seen: %r" % args.expect_panic)
    elif panic_lines:
        failures.append("unexpected panic: %r" % panic_lines[0])
    if not args.expect_panic and any(l.startswith("PANIC: early exception") for l in lines):
        failures.append("early exception")

    if args.ktest:
        closing = [KTEST_CLOSE.match(l) for l in lines]
        closing = [m for m in closing if m]
        if not closing:
            failures.append("no closing 'ktest: N passed, N failed' line")
        else:
            passed, failed = int(closing[-1].group(1)), int(closing[-1].group(2))
            if failed:
                failures.append("%d in-kernel case(s) failed" % failed)
            if passed == 0:
                failures.append("no in-kernel case passed")
        for l in lines:
            if l.startswith("ktest: FAIL"):
                failures.append(l)

    if failures:
        print("FAILED: %s" % args.log)
        for f in failures:
            print("  " + f)
        print("---- last lines of the serial log ----")
        for l in lines[-40:]:
            print("  | " + l)
        return 1
    summary = "ok (%d lines, %.1fs)" % (len(lines), time.monotonic() - start)
    if args.ktest and closing:
        summary += " " + closing[-1].group(0)
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
