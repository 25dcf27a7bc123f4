#!/usr/bin/env python3
"""Makes the initramfs test archives: blobs embedded in the test image for the unpacker's own
suite (an assembler table of {name, data, size}), and RAM-disk images for the boot tests.
Compressed members are made by the host's gzip, bzip2, lzma, xz, lzop, lz4 and zstd.

Usage: gen-initramfs-tests.py OUTDIR OUT.S
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpio_newc import (Archive, S_IFBLK, S_IFCHR, S_IFDIR, S_IFIFO, S_IFLNK, S_IFREG,  # noqa: E402
                       S_IFSOCK, header)

COMPRESSORS = {
    "gzip": ["gzip", "-9", "-n", "-c"],
    "bzip2": ["bzip2", "-9", "-c"],
    "lzma": ["xz", "--format=lzma", "--lzma1=preset=9,dict=1MiB", "-c"],
    "xz": ["xz", "--check=crc32", "-c"],
    "lzo": ["lzop", "-9", "-c"],
    "lz4": ["lz4", "-l", "-9", "-c"],
    "zstd": ["zstd", "-q", "-c"],
    "lz4frame": ["lz4", "-9", "-c"],
}


def compress(method, data):
    return subprocess.run(COMPRESSORS[method], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def pseudo_random(n, seed):
    x = seed
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def rich(prefix="r"):
    """Every kind of entry, a body past 32 KiB and enough small entries that decompressor
    output pieces (4 KiB for xz, 32 KiB for gzip) split headers, names and link targets."""
    a = Archive(mtime=1_500_000_000)
    a.dir(prefix, 0o750, uid=12, gid=34, mtime=1_111_111)
    a.file(prefix + "/file", b"hello, initramfs\n", 0o640, uid=5, gid=6, mtime=2_222_222)
    a.symlink(prefix + "/link", "file", uid=7, gid=8, mtime=3_333_333)
    a.node(prefix + "/chr", S_IFCHR, 4, 64, 0o620, uid=1, gid=5, mtime=4_444_444)
    a.node(prefix + "/blk", S_IFBLK, 8, 1, 0o660, mtime=5_555_555)
    a.node(prefix + "/fifo", S_IFIFO, 0, 0, 0o644)
    a.node(prefix + "/sock", S_IFSOCK, 0, 0, 0o755)
    a.file(prefix + "/hard1", b"shared body", 0o600, nlink=2, ino=900, mtime=6_666_666)
    a.file(prefix + "/hard2", b"", 0o600, nlink=2, ino=900, mtime=6_666_666)
    a.file(prefix + "/big", pseudo_random(40_000, 7), 0o644, mtime=7_777_777)
    a.dir(prefix + "/many", 0o755, mtime=8_888_888)
    for i in range(150):
        # A FIFO with a body is skipped whole; its header must not confuse what follows.
        a.entry(prefix + "/many/skipped%03d" % i, S_IFIFO | 0o644, b"x" * (i % 7 + 1))
        a.file(prefix + "/many/f%03d" % i, b"%d" % (i * 7919), 0o644, mtime=10_000 + i)
        if i % 10 == 0:
            a.symlink(prefix + "/many/l%03d" % i, "f%03d" % i)
    a.file(prefix + "/prog", b"not a program\n", 0o755)
    a.trailer()
    return a.bytes()


def small(name, body):
    return Archive(mtime=42).file(name, body).trailer().bytes()


def hostile():
    """Entries a careless unpacker mishandles; each is followed by a sound one that must appear."""
    a = Archive(mtime=99)
    # A name without its NUL at namesize - 1.
    a.entry("nonul", S_IFREG | 0o644, b"body", name_bytes=b"nonulX")
    a.file("after-nonul", b"1")
    # namesize 0, and namesize past the limit with its bytes present.
    a.entry("", S_IFREG | 0o644, b"zero", name_bytes=b"", namesize=0)
    a.file("after-zero", b"2")
    a.entry("x", S_IFREG | 0o644, b"", name_bytes=b"y" * 4096 + b"\0")
    a.file("after-huge-name", b"3")
    # The longest name accepted (4,095 characters and the NUL) and one just past it.
    a.file("L" * 4095, b"long")
    a.entry("M" * 4096, S_IFREG | 0o644, b"toolong")
    # Link targets at the limit and past it.
    a.symlink("target4096", "t" * 4096)
    a.symlink("target4097", "u" * 4097)
    a.file("after-targets", b"4")
    # Device numbers of every width.
    a.node("dev-max", S_IFCHR, 0xFFFFFFFF, 0xFFFFFFFF, 0o600)
    a.node("dev-wide", S_IFBLK, 0xABC, 0x12345, 0o600)
    # A link group whose first member cannot be made: the others fail too, nothing else does.
    a.file("fail-first", b"a", nlink=3, ino=500)
    a.file("linked-to-missing", b"", nlink=3, ino=500)
    # A group of three, and an inode number shared by entries of another type.
    a.file("g1", b"group", nlink=3, ino=600)
    a.file("g2", b"", nlink=3, ino=600)
    a.file("g3", b"", nlink=3, ino=600)
    a.node("g-fifo", S_IFIFO, 0, 0, 0o644, nlink=2, ino=600)
    # Paths that try to leave the root or are spelled oddly.
    a.file("../../escape", b"5")
    a.file("/absolute", b"6")
    a.dir("dup", 0o755)
    a.file("dup//slashes", b"7")
    # A directory in the way of a file; a file of the same type rewritten in place.
    a.dir("was-dir", 0o755)
    a.file("was-dir", b"8")
    a.file("same", b"first version")
    a.file("same", b"9")
    a.trailer()
    return a.bytes()


def many(n):
    """n files, each announced as one of a pair of hard links whose partner never comes: every
    one leaves a link record until the trailer."""
    a = Archive(mtime=123)
    a.dir("many", 0o755)
    for d in range(n // 1000):
        a.dir("many/d%03d" % d, 0o755)
        for i in range(1000):
            a.file("many/d%03d/f%03d" % (d, i), b"", 0o644, nlink=2, ino=1_000_000 + d * 1000 + i)
    a.trailer()
    return a.bytes()


def blobs():
    out = {}
    r = rich()
    out["rich"] = r
    for m in ("gzip", "bzip2", "lzma", "xz", "lzo", "lz4"):
        out["rich." + m] = compress(m, r)
    s1, s2, s3 = small("c1", b"one"), small("c2", b"two"), small("c3", b"three")
    # Plain, NUL padding to the next multiple of 4 and more, then two compressed archives.
    out["concat"] = s1 + bytes(12) + compress("gzip", s2) + bytes(3) + compress("xz", s3)
    out["hostile"] = hostile()
    # Unmatched link candidates and no trailer: the records must still go at the end of the run.
    a = Archive(mtime=3)
    for i in range(900):
        a.file("lk%04d" % i, b"", 0o644, nlink=2, ino=70_000 + i)
    out["links-no-trailer"] = a.bytes()
    out["old-format"] = header(b"x", 0, magic=b"070707") + b"x\0" + bytes(16)
    out["no-magic"] = b"0123456789" * 20
    out["bad-magic"] = b"\x01\x02" + bytes(200)
    out["zstd"] = compress("zstd", s1)
    out["lz4frame"] = compress("lz4frame", s1)
    # Truncated inside a body (after a header announcing 4 GiB), and inside a header.
    a = Archive(mtime=77).file("trunc-ok", b"whole")
    a.raw(header(b"trunc-huge", S_IFREG | 0o644, filesize=0xFFFFFFFF, namesize=11, ino=1)
          + b"trunc-huge\0" + bytes(3) + b"y" * 100)
    out["trunc-body"] = a.bytes()
    out["trunc-header"] = Archive(mtime=77).file("trunc-ok", b"whole").bytes() + \
        header(b"zz", S_IFREG)[:50]
    g = compress("gzip", s1)
    out["gzip-half"] = g[:len(g) // 2]
    out["gzip-no-trailer"] = g[:-8]
    out["gzip-cut-archive"] = compress("gzip", r[:5000])
    out["gzip-junk-within"] = compress("gzip", s1 + b"XXXX")
    out["broken-padding"] = s1 + b"\0X"
    x = bytearray(compress("xz", r))
    x[len(x) // 2] ^= 0x55
    out["xz-corrupt"] = bytes(x)
    return out


def write_asm(outdir, asm, vectors):
    lines = ["/* Generated by tools/gen-initramfs-tests.py: archives for the unpacker's suite. */",
             "\t.section .rodata.initramfs_testdata, \"a\"",
             "\t.balign 8",
             "\t.globl initramfs_testdata_table",
             "initramfs_testdata_table:"]
    for i, name in enumerate(vectors):
        lines.append("\t.quad it_name_%d, it_data_%d, it_end_%d - it_data_%d" % (i, i, i, i))
    lines.append("\t.quad 0, 0, 0")
    for i, (name, data) in enumerate(vectors.items()):
        path = os.path.abspath(os.path.join(outdir, "blob-" + name))
        with open(path, "wb") as f:
            f.write(data)
        lines += ["it_name_%d:" % i, "\t.asciz \"%s\"" % name, "\t.balign 16",
                  "it_data_%d:" % i, "\t.incbin \"%s\"" % path, "it_end_%d:" % i]
    lines.append("\t.section .note.GNU-stack, \"\", @progbits")
    tmp = asm + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, asm)


def write_image(outdir, name, data):
    path = os.path.join(outdir, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def images(outdir):
    """RAM disks for the boot tests."""
    # Every method in one RAM disk: a plain archive, then each compressed one, NUL padding
    # between members; each member adds its own directory.
    parts = [rich("tree")]
    for m in ("gzip", "bzip2", "lzma", "xz", "lzo", "lz4"):
        parts.append(bytes(4))
        parts.append(compress(m, Archive(mtime=31).dir("fmt-" + m, 0o711)
                              .file("fmt-" + m + "/ok", m.encode()).trailer().bytes()))
    write_image(outdir, "formats.img", b"".join(parts))
    write_image(outdir, "hostile.img", hostile() + compress("gzip", many(100_000)))
    write_image(outdir, "truncated.img", small("before-cut", b"kept") +
                Archive(mtime=5).file("cut", b"z" * 64).bytes()[:150])
    x = bytearray(compress("xz", small("never", b"seen")))
    x[len(x) // 2] ^= 0x55
    write_image(outdir, "corrupt.img", small("before-corrupt", b"kept") + bytes(x))
    write_image(outdir, "zstd.img", compress("zstd", small("zst", b"no")))
    # An /init that exists but is no program: start-up runs from the RAM disk (no root mount)
    # and ends after every init candidate failed.
    write_image(outdir, "init-stub.img",
                Archive(mtime=1).file("init", b"not a program\n", 0o755).trailer().bytes())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    outdir, asm = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    write_asm(outdir, asm, blobs())
    images(outdir)


if __name__ == "__main__":
    main()
