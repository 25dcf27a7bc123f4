/*
 * Early cpio search over archives made by `cpio -o -H newc` at build time: walking a directory
 * with nextoff, skipping non-regular entries, concatenated archives, and damaged or cut headers
 * that must end the search without reading outside the buffer.
 */
#include <quarn/earlycpio.h>
#include <quarn/ktest.h>

#include "compress_test_util.h"

namespace {

constexpr const char *MC = "kernel/x86/microcode/";

unsigned char arc[8192];

/* Copies a vector into arc; its length. */
size_t load_archive(const char *name)
{
	const compress_testvec *v = testvec(name);
	if (!v || v->size > sizeof(arc))
		return 0;
	memcpy(arc, v->data, v->size);
	return v->size;
}

/* Offset of the header of the entry named @name, or -1. */
long header_of(size_t len, const char *name)
{
	size_t n = strlen(name) + 1;
	for (size_t i = 110; i + n <= len; i++)
		if (!memcmp(arc + i, name, n) && !memcmp(arc + i - 110, "07070", 5))
			return (long)(i - 110);
	return -1;
}

/* Writes @v as 8 hex digits into field @field (1 = inode ... 13 = check) of a header. */
void set_field(long hdr, int field, u32 v)
{
	static const char hex[] = "0123456789ABCDEF";
	for (int i = 0; i < 8; i++)
		arc[hdr + 6 + 8 * (field - 1) + i] = (unsigned char)hex[(v >> (28 - 4 * i)) & 15];
}

enum { F_MODE = 2, F_FILESIZE = 7, F_NAMESIZE = 12 };

void microcode_directory_walk(struct ktest *t)
{
	size_t len = load_archive("archive.cpio");
	KASSERT_TRUE(t, len > 0);

	static const struct {
		const char *name;
		const char *content;
	} expect[] = {
		{ "GenuineIntel.bin", "intel microcode update\n" },
		{ "AuthenticAMD.bin", "amd microcode update, a little longer\n" },
		/* 20 characters after the prefix: cut to 17 (and a warning logged) */
		{ "abcdefghijklmnopq", "twenty-character name\n" },
	};

	/* Directories, the symbolic link and files elsewhere are passed over. */
	size_t off = 0;
	for (const auto &e : expect) {
		long next = -1;
		cpio_data cd = find_cpio_data(MC, arc + off, len - off, &next);
		KASSERT_TRUE(t, cd.data);
		KEXPECT_STREQ(t, cd.name, e.name);
		KEXPECT_EQ(t, cd.size, strlen(e.content));
		KEXPECT_MEMEQ(t, cd.data, e.content, cd.size);
		KEXPECT_GT(t, next, 0L);
		KEXPECT_EQ(t, next % 4, 0L);
		off += (size_t)next;
	}
	long next = -7;
	cpio_data cd = find_cpio_data(MC, arc + off, len - off, &next);
	KEXPECT_EQ(t, cd.data, (void *)nullptr);
	KEXPECT_EQ(t, cd.size, (size_t)0);
	KEXPECT_STREQ(t, cd.name, "");
	KEXPECT_EQ(t, next, -7L);

	/* Without nextoff the first match is returned all the same. */
	cd = find_cpio_data(MC, arc, len, nullptr);
	KEXPECT_STREQ(t, cd.name, "GenuineIntel.bin");
}

void exact_path_and_concatenated_archives(struct ktest *t)
{
	size_t len = load_archive("archive.cpio");

	/* The prefix is the whole path: found, with an empty remaining name. */
	cpio_data cd = find_cpio_data("kernel/x86/microcode/AuthenticAMD.bin", arc, len, nullptr);
	KEXPECT_TRUE(t, cd.data);
	KEXPECT_STREQ(t, cd.name, "");
	cd = find_cpio_data("kernel/firmware/acpi/", arc, len, nullptr);
	KEXPECT_EQ(t, cd.data, (void *)nullptr);

	/* Past the trailer and NUL padding, the second archive is searched too. */
	len = load_archive("concat.cpio");
	cd = find_cpio_data("kernel/firmware/acpi/", arc, len, nullptr);
	KASSERT_TRUE(t, cd.data);
	KEXPECT_STREQ(t, cd.name, "table.aml");
	KEXPECT_EQ(t, cd.size, (size_t)13);
	KEXPECT_MEMEQ(t, cd.data, "DSDT-override", 13);

	/* Lower-case hexadecimal digits read the same. */
	len = load_archive("archive.cpio");
	for (size_t i = 0; i < 110; i++)
		if (arc[i] >= 'A' && arc[i] <= 'F')
			arc[i] = (unsigned char)(arc[i] | 0x20);
	cd = find_cpio_data(MC, arc, len, nullptr);
	KEXPECT_STREQ(t, cd.name, "GenuineIntel.bin");
}

/* Damaged, cut and too short archives: nothing is found, nothing outside the buffer is read. */
void damaged_archives(struct ktest *t)
{
	size_t len = load_archive("archive.cpio");
	long intel = header_of(len, "kernel/x86/microcode/GenuineIntel.bin");
	long other = header_of(len, "etc/other");
	KASSERT_TRUE(t, intel > 0 && other > 0 && other < intel);

	struct damage {
		const char *what;
		long hdr;      /* header to change (-1: none) */
		int field;     /* field to set, or 0 to put @bad at offset @at */
		u32 value;
		long at;
		unsigned char bad;
		size_t cut;    /* length to search (0: whole archive) */
	};
	const damage cases[] = {
		{ "not longer than one header", -1, 0, 0, 0, 0, 110 },
		{ "cut inside the wanted file's data", -1, 0, 0, 0, 0, (size_t)intel + 130 },
		{ "cut inside a later header", -1, 0, 0, 0, 0, (size_t)intel + 60 },
		{ "earlier file size beyond the end", other, F_FILESIZE, 0xffffffff, 0, 0, 0 },
		{ "earlier name size beyond the end", other, F_NAMESIZE, 0xffffffff, 0, 0, 0 },
		{ "name size beyond the end", intel, F_NAMESIZE, 0xfffffff0, 0, 0, 0 },
		{ "not a hexadecimal digit", other, 0, 0, other + 6 + 8 + 3, 'g', 0 },
		{ "wrong magic", 0, 0, 0, 5, '7', 0 },
		{ "old binary magic", other, 0, 0, other + 5, '7', 0 },
	};

	for (const auto &c : cases) {
		len = load_archive("archive.cpio");
		if (c.field)
			set_field(c.hdr, c.field, c.value);
		else if (c.bad)
			arc[c.at] = c.bad;
		size_t n = c.cut ? c.cut : len;
		cpio_data cd = find_cpio_data(MC, arc, n, nullptr);
		if (!KEXPECT_EQ(t, cd.data, (void *)nullptr))
			printk(KERN_ERR "earlycpio: found something with %s\n", c.what);
		KEXPECT_STREQ(t, cd.name, "");
	}

	/* A regular file's mode is what counts: the same entry as a directory is passed over. */
	len = load_archive("archive.cpio");
	set_field(intel, F_MODE, 040755);
	cpio_data cd = find_cpio_data(MC, arc, len, nullptr);
	KEXPECT_STREQ(t, cd.name, "AuthenticAMD.bin");
}

} // namespace

KTEST_SUITE(earlycpio, KTEST_CASE(microcode_directory_walk),
	    KTEST_CASE(exact_path_and_concatenated_archives), KTEST_CASE(damaged_archives));
