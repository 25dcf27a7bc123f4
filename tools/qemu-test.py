#!/usr/bin/env python3
"""Boot a Quarn image under QEMU, capture its serial log and judge it.

Used by ctest for every kernel test. A run fails on: a time-out, an unexpected panic or early
exception, a kernel report nobody declared (see REPORT_KINDS), a missing expected line
(expectations are matched in order), a rejected line, and for in-kernel suites a missing closing
line, a failed case, an empty run, a case count that does not add up or a QEMU exit status other
than the one the runner sets. The serial log is kept in the given log file so that a failure can
be read afterwards; "--judge LOG" judges a kept log again without booting.

Reports are charged to the in-kernel case that was running ("ktest: start S.C" up to its
PASS/FAIL line), or to the boot outside any case. A case declares each report it provokes on
purpose (a line 'ktest: expect N "KIND" report(s) "TEXT" from S.C', printed by
ktest_expect_reports()); a boot declares them with --expect-report KIND TEXT. A declaration
accepts exactly N reports of that kind whose first line contains TEXT, from that case only, and
fails when fewer were seen. A stack dump belongs to the report it follows; one that follows no
report is a report of its own ("Call Trace"), except after a declared panic or an
allocation-failure (OOM) report, which carry their own.
"""
import argparse
import codecs
import os
import re
import signal
import subprocess
import sys
import time

ANSI_TS = re.compile(r"^\[\s*\d+\.\d+\] ")
KTEST_CLOSE = re.compile(r"^ktest: (\d+) passed, (\d+) failed$")
KTEST_START = re.compile(r"^ktest: start (\S+)$")
KTEST_RESULT = re.compile(r"^ktest: (PASS|FAIL) (\S+)$")
KTEST_SUITE = re.compile(r"^ktest: suite (\S+) \((\d+) cases\)$")
KTEST_EXPECT = re.compile(r'^ktest: expect (\d+) "([^"]+)" report\(s\) "(.*)" from (\S+)$')

# The first line of each kind of kernel report, most specific first. User-mode faults are logged
# as "traps: ..." and are not kernel reports.
REPORT_KINDS = [
    ("soft lockup", re.compile(r"soft lockup")),
    ("Bad page state", re.compile(r"Bad page state")),
    ("rcu: INFO:", re.compile(r"^rcu: INFO:")),
    ("blocked for more than", re.compile(r"blocked for more than")),
    ("general protection fault", re.compile(r"^general protection fault")),
    ("BUG", re.compile(r"^BUG: |^kernel BUG at ")),
    ("WARNING", re.compile(r"^WARNING: ")),
    ("Oops", re.compile(r"^Oops\b|^PANIC: double fault|^[A-Za-z][\w ]*: [0-9a-f]{4} \[#\d+\]")),
    ("Call Trace", re.compile(r"^Call Trace:")),
]
# The die line ("invalid opcode: 0000 [#1]", "Oops: 0002 [#1]") that follows a report's first
# line belongs to that report.
DIE_LINE = re.compile(r"^[A-Za-z][\w ]*: [0-9a-f]{4} \[#\d+\]")
# Messages that bring their own stack dump and are judged elsewhere (a panic) or not at all (an
# allocation failure, the backtraces a report asks other CPUs for).
OWN_DUMP = re.compile(r"Kernel panic - not syncing|page allocation failure|invoked oom-killer|"
                      r"^Out of memory|^NMI backtrace for cpu")
OUTSIDE = "(outside any case)"
# A report's stack dump comes within this many lines of its first line.
REPORT_SPAN = 80


def report_kind(line):
    if line.startswith("ktest:") or line.startswith("traps:"):
        return None
    for kind, rx in REPORT_KINDS:
        if rx.search(line):
            return kind
    return None


def find_reports(lines):
    """Split the log into reports: [(owner, kind, first line)]. The owner is the case that was
    running ("suite.case") or OUTSIDE."""
    reports = []
    owner = OUTSIDE
    cur = None      # the open report or stack-dump owner: {"at", "traced", "in_trace", "kind"}
    for i, line in enumerate(lines):
        m = KTEST_START.match(line)
        if m:
            owner, cur = m.group(1), None
            continue
        if KTEST_RESULT.match(line):
            owner, cur = OUTSIDE, None
            continue
        if line.startswith("---[ end"):
            cur = None
            continue
        if cur and cur["in_trace"]:
            if line.startswith(" ") or line.startswith("<") or line.startswith("\t"):
                continue
            cur = None
        if cur and i - cur["at"] > REPORT_SPAN:
            cur = None
        if OWN_DUMP.search(line) and not line.startswith("ktest:"):
            cur = {"at": i, "traced": False, "in_trace": False, "kind": None}
            continue
        kind = report_kind(line)
        if kind is None:
            continue
        if kind == "Call Trace" and cur and not cur["traced"]:
            cur["traced"] = cur["in_trace"] = True
            continue
        if (kind in ("Oops", "general protection fault") and DIE_LINE.match(line) and cur
                and cur["kind"] in ("BUG", "Oops") and not cur["traced"]):
            continue
        reports.append((owner, kind, line))
        cur = {"at": i, "traced": kind == "Call Trace", "in_trace": kind == "Call Trace",
               "kind": kind}
    return reports


def judge_reports(lines, outside_decls):
    """Match every report against its case's declarations; return the failures."""
    decls = {OUTSIDE: [[kind, text, 1, 0] for kind, text in outside_decls]}
    for line in lines:
        m = KTEST_EXPECT.match(line)
        if m:
            decls.setdefault(m.group(4), []).append([m.group(2), m.group(3), int(m.group(1)), 0])
    failures = []
    for owner, kind, line in find_reports(lines):
        for d in decls.get(owner, []):
            if d[0] == kind and d[1] in line and d[3] < d[2]:
                d[3] += 1
                break
        else:
            failures.append("undeclared %s report in %s: %r" % (kind, owner, line))
    for owner, ds in decls.items():
        for kind, text, want, seen in ds:
            if seen < want:
                failures.append("%s declared %d %s report(s) %r, saw %d"
                                % (owner, want, kind, text, seen))
    return failures


def judge_ktest(lines):
    """The suites' own lines: a closing line that adds up, every announced case reported once."""
    failures = []
    closing = [m for m in (KTEST_CLOSE.match(l) for l in lines) if m]
    if not closing:
        return ["no closing 'ktest: N passed, N failed' line"], None
    passed, failed = int(closing[-1].group(1)), int(closing[-1].group(2))
    if failed:
        failures.append("%d in-kernel case(s) failed" % failed)
    if passed == 0:
        failures.append("no in-kernel case passed")
    results = [m for m in (KTEST_RESULT.match(l) for l in lines) if m]
    pass_lines = sum(1 for m in results if m.group(1) == "PASS")
    if pass_lines != passed:
        failures.append("closing line says %d passed, %d PASS lines" % (passed, pass_lines))
    announced = sum(int(m.group(2)) for m in (KTEST_SUITE.match(l) for l in lines) if m)
    case_results = sum(1 for m in results if "." in m.group(2))
    if case_results != announced:
        failures.append("%d case(s) announced, %d reported" % (announced, case_results))
    for l in lines:
        if l.startswith("ktest: FAIL"):
            failures.append(l)
    return failures, closing[-1]



def clean(line):
    line = line.replace("\r", "")
    return ANSI_TS.sub("", line)


def send_monitor(path, command):
    """Run one command line on QEMU's human monitor on a UNIX socket: returns once the monitor
    prompts again, that is once the command has been carried out."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(path)

        def until_prompt(got=b""):
            while b"(qemu) " not in got:
                more = s.recv(4096)
                if not more:
                    break
                got += more
            return got.split(b"(qemu) ", 1)[1] if b"(qemu) " in got else b""

        try:
            rest = until_prompt()
            s.sendall(command.encode() + b"\n")
            until_prompt(rest)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image")
    ap.add_argument("--append", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--qemu-arg", action="append", default=[], help="extra QEMU argument (repeatable)")
    ap.add_argument("--memory", default="128M")
    ap.add_argument("--smp", default="1")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--log")
    ap.add_argument("--judge", metavar="LOG", help="judge a kept serial log instead of booting")
    ap.add_argument("--expect", action="append", default=[], help="text that must appear, in order")
    ap.add_argument("--reject", action="append", default=[], help="text that must not appear")
    ap.add_argument("--expect-re", action="append", default=[],
                    help="regular expression that some line must match (order-free); handy where a "
                         "literal would upset CMake's list handling, such as an unbalanced '['")
    ap.add_argument("--expect-panic", help="the panic message this run must end in")
    ap.add_argument("--expect-exit", action="store_true", help="QEMU must exit by itself in time")
    ap.add_argument("--expect-report", nargs=2, action="append", default=[], metavar=("KIND", "TEXT"),
                    help="one report of KIND whose first line contains TEXT is expected outside the "
                         "in-kernel cases (repeatable)")
    ap.add_argument("--ktest", action="store_true", help="judge the in-kernel suites' lines")
    ap.add_argument("--keep-stamps", action="store_true",
                    help="write lines to the log file with their time stamps (matching ignores them)")
    ap.add_argument("--stop-after", help="stop QEMU once this text appears")
    ap.add_argument("--monitor-cmd-after", nargs=2, action="append", default=[], metavar=("TEXT", "CMD"),
                    help="once TEXT appears in the serial log, send CMD to QEMU's human monitor "
                    "(repeatable, each sent once)")
    ap.add_argument("--send-after", nargs=2, action="append", default=[], metavar=("TEXT", "DATA"),
                    help="once TEXT appears in the serial output (after what the previous "
                    "--send-after sent; a prompt without a line end counts), type DATA on the "
                    "serial line; backslash escapes such as \\n and \\x03 are decoded "
                    "(repeatable, sent in order)")
    args = ap.parse_args()
    if args.judge:
        with open(args.judge, errors="replace") as f:
            lines = [l.rstrip("\n") for l in f if not l.startswith("# ")]
        status = None
        for l in open(args.judge, errors="replace"):
            m = re.match(r"^# elapsed .*, qemu status (-?\d+)", l)
            if m:
                status = int(m.group(1))
        return judge(args, lines, False, status is not None and status >= 0, status,
                     args.judge, time.monotonic())
    if not args.image or not args.log:
        ap.error("--image and --log are needed to boot")
    return run(args)


def run(args):
    """Boot the image, keep the serial log, and judge it."""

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
        sends = [(codecs.decode(t, "unicode_escape"), codecs.decode(d, "unicode_escape").encode("latin-1"))
                 for t, d in args.send_after]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.PIPE if sends else subprocess.DEVNULL,
                                start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        buf = b""
        stopping_at = None
        # --monitor-cmd-after commands not sent yet
        monitor_pending = [tuple(m) for m in args.monitor_cmd_after] if monitor_path else []
        seen = ""  # output since the last --send-after, for its markers
        while True:
            now = time.monotonic()
            if now - start > args.timeout:
                timed_out = True
                break
            if stopping_at is not None and now > stopping_at:
                break
            # Whether QEMU had exited before this read: only then does an empty read mean that
            # everything it wrote has been read (it may write its last lines and exit between
            # a read and the check).
            exited = proc.poll() is not None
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
                    for mtext, mcmd in [m for m in monitor_pending if m[0] in line]:
                        monitor_pending.remove((mtext, mcmd))
                        send_monitor(monitor_path, mcmd)
                        log.write("# monitor: %s\n" % mcmd)
                    if stop_text and stop_text in line and stopping_at is None:
                        stopping_at = time.monotonic() + 0.5
                # After the monitor commands of the same output: a line sent on a marker then
                # follows what the monitor did on it.
                if sends:
                    seen += chunk.decode("utf-8", "replace")
                    while sends and sends[0][0] in seen:
                        seen = seen[seen.index(sends[0][0]) + len(sends[0][0]):]
                        try:
                            proc.stdin.write(sends[0][1])
                            proc.stdin.flush()
                        except OSError:
                            pass
                        log.write("# sent: %r\n" % sends[0][1])
                        sends.pop(0)
            elif exited:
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

    return judge(args, lines, timed_out, exited_by_itself, proc.returncode, args.log, start)


def judge(args, lines, timed_out, exited_by_itself, status, log_path, start):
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

    failures += judge_reports(lines, args.expect_report)

    closing = None
    if args.ktest:
        ktest_failures, closing = judge_ktest(lines)
        failures += ktest_failures
        # The runner ends the machine through isa-debug-exit: status (v << 1) | 1, v = 0 on success.
        if not timed_out and closing and status != 1:
            failures.append("QEMU exit status %s, the runner's success is 1" % status)

    if failures:
        print("FAILED: %s" % log_path)
        for f in failures:
            print("  " + f)
        print("---- last lines of the serial log ----")
        for l in lines[-40:]:
            print("  | " + l)
        return 1
    summary = "ok (%d lines, %.1fs)" % (len(lines), time.monotonic() - start)
    if args.ktest and closing:
        summary += " " + closing.group(0)
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
