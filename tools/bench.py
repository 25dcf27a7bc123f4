#!/usr/bin/env python3
"""Run Quarn's in-kernel benchmarks under QEMU's instruction counting and report the figures.

Boots the test image once per suite with "kbench=SUITE" on a machine whose time-stamp counter
counts guest instructions one for one, so that no figure depends on which suites ran before it
(the clock's phase, the scheduler's load averages and the pools' state all move with every
instruction a previous suite executed). Some suites also run under extra boot options (the
allocators with "init_on_alloc=0", to show their own cost without page and object clearing);
those figures carry the option in their name. Each boot's "kbench:" lines are checked: the
self-check passed, every figure line is well formed, no figure failed and the number of figures
matches the runner's closing line. Flagged figures (interrupts, idle time or extra context
switches during a timed part) are reported as warnings and marked in the table. With --runs 2
(what `make bench` does) both runs must print identical lines. With --readme the "Benchmarks"
section of the README is rewritten from the figures.

Exit status 0 on success; 1 with the reasons on standard output otherwise.
"""
import argparse
import concurrent.futures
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
                    r"(?: bytes=(?P<bytes>\d+))?(?: cleared=(?P<cleared>\d+))?"
                    r"(?P<flag> FLAGGED(?: (?:idle|irq|switch))+)?$")
DONE = re.compile(r"^kbench: done, (\d+) figures, (\d+) failed$")
SELF_OK = re.compile(r"^kbench: self-check ok E=\d+ loop\(1000\)=\d+$")
# Figures used as the reference of the ratio column, first one present wins.
REFERENCES = ["syscall.null", "null.op"]
# Extra boots of a suite: (boot options, label added to the figure names).
VARIANTS = {"mm": [("init_on_alloc=0", "init_on_alloc=0")]}
# A suite record of the test image, as KBENCH_SUITE names it (nm -C output).
SUITE_SYMBOL = re.compile(r"\b__kbench_suite_([A-Za-z0-9_]+)$")


def image_suites(image):
    """The benchmark suites linked into the image, by name."""
    out = subprocess.run(["nm", "-C", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True).stdout.decode("utf-8", "replace")
    return sorted({m.group(1) for m in (SUITE_SYMBOL.search(l) for l in out.split("\n")) if m})


def run_once(image, selection, timeout, log_path, append="", initrd=None):
    # The user-space benchmark program is the initramfs's /init, which reads "ubench=" from its
    # environment; the kernel's own runner reads "kbench="; the default system's benchmark
    # variant (selection "to_prompt") needs no option: its shell starts the program.
    opt = "" if selection == "to_prompt" else ("ubench=" if initrd else "kbench=") + selection
    cmd = ["qemu-system-x86_64"] + QEMU_MACHINE + ["-kernel", image] + (
        ["-initrd", initrd] if initrd else []) + [
        "-append", "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 " + opt
        + (" " + append if append else "")]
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


def check(lines, timed_out):
    """Return (problems, kbench lines, figures as a list of dicts) of one boot."""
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
        # The kernel runner prints the null baseline itself, outside the suites' count.
        own = len([f for f in figures if f["name"] != "null.op"])
        if n != own:
            problems.append("runner counted %d figures, %d well-formed figure lines" % (n, own))
    if any("Kernel panic" in l for l in lines):
        problems.append("kernel panic")
    return problems, kb, figures


class Boot:
    """One boot of the image: a selection, extra boot options and the label of its figures."""

    def __init__(self, selection, append="", label="", initrd=None):
        self.selection, self.append, self.label, self.initrd = selection, append, label, initrd

    def key(self):
        return ("user." if self.initrd else "") + self.selection + (
            "." + self.label.replace("=", "") if self.label else "")


def plan(image, selection, user_initrd=None, prompt_initrd=None):
    """One boot per kernel suite; the user-space program's benchmarks ("user") in one boot, the
    boot of the default system to its shell's prompt in another."""
    suites = image_suites(image) if selection == "all" else selection.split(",")
    boots = []
    if user_initrd and (selection == "all" or "user" in suites):
        boots.append(Boot("all", initrd=user_initrd))
    if prompt_initrd and (selection == "all" or "user" in suites):
        boots.append(Boot("to_prompt", initrd=prompt_initrd))
    for suite in suites:
        if suite == "user":
            continue
        boots.append(Boot(suite))
        for append, label in VARIANTS.get(suite, []):
            boots.append(Boot(suite, append, label))
    return boots


def run_boot(image, boot, timeout, log, run):
    path = "%s.%s.%d" % (log, boot.key(), run) if log else None
    lines, timed_out = run_once(image, boot.selection, timeout, path, boot.append, boot.initrd)
    problems, kb, figures = check(lines, timed_out)
    for f in figures:
        f["label"] = boot.label
    return problems, kb, figures, path


def fmt_ratio(x, ref):
    if ref <= 0:
        return "-"
    return "%.2f" % (x / ref)


def row_name(f):
    return "`%s`" % f["name"] + (" (%s)" % f["label"] if f.get("label") else "")


def table(figures):
    byname = {f["name"]: f for f in figures if not f.get("label")}
    ref_name = next((r for r in REFERENCES if r in byname), None)
    ref = float(byname[ref_name]["insns"]) if ref_name else 0.0
    ref_label = {"syscall.null": "null system call", "null.op": "null operation"}.get(ref_name, "-")
    out = ["| Operation | Instructions/op | Ratio to %s | Bytes copied/filled | Bytes cleared | Touched by |"
           % ref_label,
           "|---|---:|---:|---:|---:|---|"]
    for f in figures:
        touched = ", ".join(f["flag"].split()[1:]) if f["flag"] else ""
        out.append("| %s | %s | %s | %s | %s | %s |" % (row_name(f), f["insns"],
                                                     fmt_ratio(float(f["insns"]), ref),
                                                     f["bytes"] or "", f["cleared"] or "", touched))
    return out, ref_label


def write_readme(path, figures, selection):
    rows, ref_label = table(figures)
    variants = "; ".join("suite \"%s\" again with \"%s\"" % (s, a) for s, vs in sorted(VARIANTS.items())
                         for a, _ in vs)
    section = ["## Benchmarks", "",
               "Guest instructions per operation, counted by the in-kernel benchmark runner and by "
               "the user-space benchmark program (tests/user/bench, the /init of its own initramfs; "
               "it reports the cheapest of five batches, so that no timer interrupt is in its "
               "figures) on QEMU "
               "with `-icount shift=0` (one time-stamp tick per instruction), one CPU; regenerated by "
               "`make bench` (suites \"%s\", each in its own boot so that no figure depends on the "
               "suites before it; %s), which runs the measurement twice and requires identical "
               "output. Each figure is the operation's own count: the cost of the harness's loop, the "
               "null operation, is already subtracted. The ratio column divides by the %s."
               % (selection, variants, ref_label), "",
               "A REP string instruction counts once per iteration under QEMU, while hardware retires "
               "it about once: \"Bytes copied/filled\" is what the operation copies or fills itself, "
               "\"Bytes cleared\" what the page and object initialisation (`init_on_alloc`, on by "
               "default) zeroes on its behalf; compare such figures by what remains beside those bytes. "
               "The rows marked (init_on_alloc=0) are the same allocator operations booted without "
               "that clearing.", "",
               "\"Touched by\" marks a figure during whose timed part an interrupt ran (irq: the "
               "handlers' own instructions are taken out, their entry and exit are not), the CPU "
               "went idle (idle) or more context switches happened than the operation makes "
               "(switch, another task's instructions are in the figure).", ""] + rows + [""]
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
    ap.add_argument("--selection", default="all", help="suite names separated by commas, or 'all'")
    ap.add_argument("--runs", type=int, default=2, help="runs that must print identical figures")
    ap.add_argument("--timeout", type=float, default=600, help="seconds per boot")
    ap.add_argument("--jobs", type=int, default=4, help="boots run at the same time")
    ap.add_argument("--log", help="serial log prefix; boot B of run k is written to LOG.B.k")
    ap.add_argument("--expect-figure", action="append", default=[],
                    help="figure (suite.name) that must be printed (repeatable)")
    ap.add_argument("--readme", help="rewrite the Benchmarks section of this README")
    ap.add_argument("--user-initrd", help="the user-space benchmark program's initramfs "
                    "(selection \"user\", or part of \"all\")")
    ap.add_argument("--prompt-initrd", help="the default system's benchmark variant, which "
                    "reports the time to the shell's first prompt (with \"user\")")
    args = ap.parse_args()

    boots = plan(args.image, args.selection, args.user_initrd, args.prompt_initrd)
    if not boots:
        print("FAILED: no benchmark suite in %s" % args.image)
        return 1
    results = []  # per run: list of (kbench lines, figures) per boot
    for k in range(1, args.runs + 1):
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
            done = list(ex.map(lambda b: run_boot(args.image, b, args.timeout, args.log, k), boots))
        failed = False
        for boot, (problems, kb, figures, path) in zip(boots, done):
            if problems:
                failed = True
                print("FAILED (run %d, %s=%s%s)%s" % (k, "ubench" if boot.initrd else "kbench", boot.selection,
                                                          " " + boot.append if boot.append else "",
                                                          ": " + path if path else ""))
                for p in problems:
                    print("  " + p)
                for l in kb[-30:]:
                    print("  | " + l)
        if failed:
            return 1
        results.append([(kb, figures) for _, kb, figures, _ in done])
    for k in range(1, len(results)):
        for boot, first, other in zip(boots, results[0], results[k]):
            if first[0] != other[0]:
                print("FAILED: run %d differs from run 1 (kbench=%s %s)" % (k + 1, boot.selection, boot.append))
                for a, b in zip(first[0], other[0]):
                    if a != b:
                        print("  run 1: " + a)
                        print("  run %d: %s" % (k + 1, b))
                return 1
    # One null baseline (every boot prints the same one), then the suites' figures in order.
    figures = []
    for i, (_, figs) in enumerate(results[0]):
        figures += [f for f in figs if f["name"] != "null.op" or not figures]
    nulls = {f["insns"] for _, figs in results[0] for f in figs if f["name"] == "null.op"}
    if len(nulls) > 1:
        print("FAILED: the null operation differs between boots: %s" % ", ".join(sorted(nulls)))
        return 1
    names = {f["name"] for f in figures}
    missing = [e for e in args.expect_figure if e not in names]
    if missing:
        for e in missing:
            print("FAILED: figure not printed: " + e)
        return 1
    for f in figures:
        if f["flag"]:
            print("warning: %s %s%s" % (row_name(f), f["insns"], f["flag"]))
    for l in table(figures)[0]:
        print(l)
    if args.readme:
        write_readme(args.readme, figures, args.selection)
        print("wrote the Benchmarks section of %s" % args.readme)
    print("ok: %d figures from %d boot(s), %d identical run(s)" % (len(figures), len(boots), len(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
