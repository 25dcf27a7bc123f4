#!/usr/bin/env python3
"""Makes the compression test vectors with the standard command-line tools and an assembler file
that embeds them into the test image as a table of {name, data, size} records.

Usage: gen-compress-testdata.py OUTDIR OUT.S
"""
import os
import shutil
import subprocess
import sys


def plaintext():
    """About 300 KiB of mixed content: text, pseudo-random bytes, zero runs, long repeats."""
    out = bytearray()
    for i in range(2000):
        out += b"line %05d: the quick brown fox jumps over the lazy dog %d\n" % (i, i * 7919 % 1000)
    x = 12345
    for _ in range(32 * 1024):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    out += bytes(40 * 1024)
    pattern = bytes(range(256)) * 3 + b"QUARN"
    while len(out) < 240 * 1024:
        out += pattern
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    while len(out) < 300 * 1024:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(x >> 16) & 7] + (b" " if x & 0x100 else b"\n")
    return bytes(out)


def random_bytes(n, seed):
    x = seed
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def run(cmd, stdin_bytes=None, cwd=None):
    return subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.PIPE, check=True,
                          cwd=cwd).stdout


def make_cpio(root, names):
    """A newc archive of the given paths (relative to root), in that order."""
    listing = "".join(n + "\n" for n in names).encode()
    return run(["cpio", "--quiet", "-o", "-H", "newc", "--owner=0:0", "--reproducible"],
               listing, cwd=root)


def cpio_vectors(outdir):
    root = os.path.join(outdir, "cpio-root")
    shutil.rmtree(root, ignore_errors=True)
    mc = "kernel/x86/microcode"
    os.makedirs(os.path.join(root, mc, "subdir"))
    os.makedirs(os.path.join(root, "kernel/firmware/acpi"))
    files = {
        mc + "/GenuineIntel.bin": b"intel microcode update\n",
        mc + "/AuthenticAMD.bin": b"amd microcode update, a little longer\n",
        mc + "/abcdefghijklmnopqrst": b"twenty-character name\n",
        "kernel/firmware/acpi/table.aml": b"DSDT-override",
        "etc/other": b"not below the prefix\n",
    }
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("GenuineIntel.bin", os.path.join(root, mc, "link"))
    first = make_cpio(root, ["kernel", "kernel/x86", mc, mc + "/subdir", mc + "/link",
                             "etc", "etc/other", mc + "/GenuineIntel.bin",
                             mc + "/AuthenticAMD.bin", mc + "/abcdefghijklmnopqrst"])
    second = make_cpio(root, ["kernel/firmware/acpi/table.aml"])
    # Archives are concatenated with NUL padding to a 4-byte boundary and beyond.
    pad = bytes((-len(first)) % 4 + 8)
    shutil.rmtree(root)
    return {"archive.cpio": first, "concat.cpio": first + pad + second}


def main():
    outdir, asm = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    plain_path = os.path.join(outdir, "plain.bin")
    plain = plaintext()
    with open(plain_path, "wb") as f:
        f.write(plain)
    small_random = random_bytes(4096, 99)
    small_path = os.path.join(outdir, "random.bin")
    with open(small_path, "wb") as f:
        f.write(small_random)

    # A file named "a" for gzip's stored file name.
    a_path = os.path.join(outdir, "a")
    with open(a_path, "wb") as f:
        f.write(b"hello from a gzip member with a file name\n")
    rle4_path = os.path.join(outdir, "rle4.bin")
    with open(rle4_path, "wb") as f:
        f.write(b"aaaa")
    rle255_path = os.path.join(outdir, "rle255.bin")
    with open(rle255_path, "wb") as f:
        f.write(b"a" * 255)

    vectors = {
        "plain.bin": plain,
        "random.bin": small_random,
        # gzip stores the file name (FNAME) when compressing a named file.
        "plain.gz": run(["gzip", "-9", "-c", plain_path]),
        "a.gz": run(["gzip", "-c", a_path]),
        "plain.bz2": run(["bzip2", "-1", "-c", plain_path]),
        # Four equal bytes and a repeat count of 0, and of 251.
        "rle4.bz2": run(["bzip2", "-c", rle4_path]),
        "rle255.bz2": run(["bzip2", "-c", rle255_path]),
        "plain.lzma": run(["lzma", "-c", plain_path]),
        "plain.xz": run(["xz", "-c", "--check=crc32", plain_path]),
        "plain-crc64.xz": run(["xz", "-c", "--check=crc64", plain_path]),
        "plain-sha256.xz": run(["xz", "-c", "--check=sha256", plain_path]),
        "plain-x86.xz": run(["xz", "-c", "--check=crc32", "--x86", "--lzma2", plain_path]),
        "plain.lzo": run(["lzop", "-c", plain_path]),
        "random.lzo": run(["lzop", "-c", small_path]),
        "plain.lz4": run(["lz4", "-l", "-c", plain_path]),
        "plain-frame.lz4": run(["lz4", "-c", plain_path]),
        "plain.zst": run(["zstd", "-q", "-c", plain_path]),
    }
    vectors.update(cpio_vectors(outdir))

    lines = ["/* Generated by tools/gen-compress-testdata.py: compression test vectors. */",
             "\t.section .rodata.compress_testdata, \"a\"",
             "\t.balign 8",
             "\t.globl compress_testdata_table",
             "compress_testdata_table:"]
    for i, name in enumerate(vectors):
        lines.append("\t.quad td_name_%d, td_data_%d, td_end_%d - td_data_%d" % (i, i, i, i))
    lines.append("\t.quad 0, 0, 0")
    for i, (name, data) in enumerate(vectors.items()):
        path = os.path.abspath(os.path.join(outdir, name))
        with open(path, "wb") as f:
            f.write(data)
        lines += ["td_name_%d:" % i, "\t.asciz \"%s\"" % name, "\t.balign 16",
                  "td_data_%d:" % i, "\t.incbin \"%s\"" % path, "td_end_%d:" % i]
    lines.append("\t.section .note.GNU-stack, \"\", @progbits")
    tmp = asm + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, asm)


if __name__ == "__main__":
    main()
