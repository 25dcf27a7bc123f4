#!/usr/bin/env python3
"""Run Quarn's in-kernel benchmarks under QEMU's instruction counting and report the figures.

Boots the test image with "kbench=SELECTION" on a machine whose time-stamp counter counts guest
instructions one for one, collects the "kbench:" lines and checks them: the self-check passed,
every figure line is well formed, no figure failed and the number of figures matches the
runner's closing line. Flagged figures (interrupts, idle time or another task during the pass)
are reported as warnings and marked in the table. With --runs 2 (what `make bench` does) both runs must print identical
lines. With --readme the "Benchmarks" section of the README is rewritten from the figures.

Exit status 0 on success; 1 with the reasons on standard output otherwise.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

# The machine: one CPU, instruction counting with virtual time, fixed clock and random seed.
QEMU_MACHINE = ["-machine", "pc", "-accel", "tcg", "-icount", "shift=0,align=off,sleep=off",
                "-smp", "1", "-cpu", "max", "-m", "512M",
                "-rtc", "base=2024-01-01T00:00:00,clock=vm", "-seed", "1",
                "-display", "none", "-no-reboot", "-monitor", "none", "-serial", "stdio",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]

TS = re.compile(r"^\[\s*\d+\.\d+\] ")
FIGURE = re.compile(r"^kbench: (?P<name>[A-Za-z0-9_]+\.[A-Za-z0-9_]+) "
                    r"(?P<insns>\d+\.\d\d) insns/op n=(?P<n>\d+)"
                    r"(?: bytes=(?P<bytes>\d+))?(?P<flag> FLAGGED(?: (?:idle|irq|switch))+)?$")
DONE = re.compile(r"^kbench: done, (\d+) figures, (\d+) failed$")
SELF_OK = re.compile(r"^kbench: self-check ok E=\d+ loop\(1000\)=\d+$")
# Figures used as the reference of the ratio column, first one present wins.
REFERENCES = ["syscall.null", "null.op"]


def run_once(image, selection, timeout, log_path):
    cmd = ["qemu-system-x86_64"] + QEMU_MACHINE + [
        "-kernel", image,
        "-append", "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 kbench=" + selection]
    start = time.monotonic()
    out = b""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        timed_out = True
    lines = [TS.sub("", l.replace("\r", "")) for l in out.decode("utf-8", "replace").split("\n")]
    if log_path:
        os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
        with open(log_path, "w") as f:
            f.write("# " + " ".join(cmd) + "\n")
            f.write("\n".join(lines) + "\n")
            f.write("# elapsed %.1fs, qemu status %s\n" % (time.monotonic() - start, proc.returncode))
    return lines, timed_out


def check(lines, timed_out, expect_figures):
    """Return (problems, kbench lines, figures as a list of dicts)."""
    problems = []
    if timed_out:
        problems.append("timed out")
    kb = [l for l in lines if l.startswith("kbench: ")]
    if not any(SELF_OK.match(l) for l in kb):
        bad = [l for l in kb if l.startswith("kbench: self-check")]
        problems.append("self-check not passed: %s" % (bad[0] if bad else "no self-check line"))
    figures = []
    for l in kb:
        m = FIGURE.match(l)
        if m:
            figures.append(m.groupdict())
            if m.group("flag"):
                print("warning: " + l)
        elif "FAILED" in l:
            problems.append(l)
    done = [DONE.match(l) for l in kb]
    done = [m for m in done if m]
    if not done:
        problems.append("no closing 'kbench: done' line")
    else:
        n, failed = int(done[-1].group(1)), int(done[-1].group(2))
        if failed:
            problems.append("%d figure(s) failed" % failed)
        # The null baseline is printed by the runner itself, outside the suites' count.
        if n != len(figures) - 1:
            problems.append("runner counted %d figures, %d well-formed figure lines" % (n, len(figures) - 1))
    names = {f["name"] for f in figures}
    for e in expect_figures:
        if e not in names:
            problems.append("figure not printed: " + e)
    if any("Kernel panic" in l for l in lines):
        problems.append("kernel panic")
    return problems, kb, figures


def fmt_ratio(x, ref):
    if ref <= 0:
        return "-"
    return "%.2f" % (x / ref)


def table(figures):
    byname = {f["name"]: f for f in figures}
    ref_name = next((r for r in REFERENCES if r in byname), None)
    ref = float(byname[ref_name]["insns"]) if ref_name else 0.0
    ref_label = {"syscall.null": "null system call", "null.op": "null operation"}.get(ref_name, "-")
    out = ["| Operation | Instructions/op | Ratio to %s | Bytes/op |" % ref_label,
           "|---|---:|---:|---:|"]
    for f in figures:
        insns = f["insns"] + (" (%s)" % f["flag"].strip().lower() if f["flag"] else "")
        out.append("| `%s` | %s | %s | %s |" % (f["name"], insns,
                                               fmt_ratio(float(f["insns"]), ref), f["bytes"] or ""))
    return out, ref_label


def write_readme(path, figures, selection):
    rows, ref_label = table(figures)
    section = ["## Benchmarks", "",
               "Guest instructions per operation, counted by the in-kernel benchmark runner on QEMU "
               "with `-icount shift=0` (one time-stamp tick per instruction), one CPU; regenerated by "
               "`make bench` (suites \"%s\"), which runs the measurement twice and requires identical "
               "output. Each figure is the operation's own count: the cost of the harness's loop, the "
               "null operation, is already subtracted. A REP string instruction counts once per "
               "iteration under QEMU, so copy and fill figures show their bytes per operation beside "
               "them. The ratio column divides by the %s." % (selection, ref_label), ""] + rows + [""]
    text = open(path).read() if os.path.exists(path) else ""
    lines = text.split("\n")
    start = next((i for i, l in enumerate(lines) if l.strip() == "## Benchmarks"), None)
    if start is None:
        if lines and lines[-1] == "":
            lines = lines[:-1]
        lines += [""] + section
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        lines = lines[:start] + section + lines[end:]
    text = "\n".join(lines)
    if not text.endswith("\n"):
        text += "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--selection", default="all", help="value of kbench= (suite names or 'all')")
    ap.add_argument("--runs", type=int, default=2, help="runs that must print identical figures")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--log", help="serial log path; run k is written to LOG.k")
    ap.add_argument("--expect-figure", action="append", default=[],
                    help="figure (suite.name) that must be printed (repeatable)")
    ap.add_argument("--readme", help="rewrite the Benchmarks section of this README")
    args = ap.parse_args()

    results = []
    for k in range(args.runs):
        log = "%s.%d" % (args.log, k + 1) if args.log else None
        lines, timed_out = run_once(args.image, args.selection, args.timeout, log)
        problems, kb, figures = check(lines, timed_out, args.expect_figure)
        if problems:
            print("FAILED (run %d)%s" % (k + 1, ": " + log if log else ""))
            for p in problems:
                print("  " + p)
            for l in (kb or lines)[-30:]:
                print("  | " + l)
            return 1
        results.append((kb, figures))
    for k in range(1, len(results)):
        if results[k][0] != results[0][0]:
            print("FAILED: run %d differs from run 1" % (k + 1))
            for a, b in zip(results[0][0], results[k][0]):
                if a != b:
                    print("  run 1: " + a)
                    print("  run %d: %s" % (k + 1, b))
            return 1
    figures = results[0][1]
    for l in table(figures)[0]:
        print(l)
    if args.readme:
        write_readme(args.readme, figures, args.selection)
        print("wrote the Benchmarks section of %s" % args.readme)
    print("ok: %d figures, %d identical run(s)" % (len(figures), len(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
