/* Root device names: the numeric forms, the reserved names and the PARTUUID syntax checks. */
#include <quarn/ktest.h>
#include <quarn/root_dev.h>

static void root_dev_numeric_names(struct ktest *t)
{
	static const struct {
		const char *name;
		dev_t dev;
	} cases[] = {
		{ "8:1", MKDEV(8, 1) },
		{ "08:01", MKDEV(8, 1) },
		{ "8:1:5", MKDEV(8, 1) }, /* the offset is read and ignored */
		{ "4095:1048575", MKDEV(4095, 1048575) },
		{ "801", MKDEV(8, 1) }, /* hexadecimal, "new" encoding */
		{ "fe00", MKDEV(0xfe, 0) },
		{ "12345678", MKDEV(0x456, 0x12378) },
		{ "FE01", MKDEV(0xfe, 1) },
		{ "4096:0", 0 },      /* major past 12 bits, and not hexadecimal either */
		{ "0:1048576", 0 },   /* minor past 20 bits */
		{ "8:1x", 0 },
		{ "8:", 0 },
		{ "801g", 0 },
		{ "123456789", 0 },   /* more than 32 bits */
		{ "", 0 },
		{ "/dev/nfs", Root_NFS },
		{ "/dev/ram", Root_RAM0 },
		{ "/dev/sda1", 0 },   /* no disks */
		{ "/dev/nvme0n1p2", 0 },
		{ "/dev/an-extremely-long-device-name-0", 0 },
		{ "PARTLABEL=root", 0 },
		{ "PARTUUID=00112233-4455-6677-8899-aabbccddeeff/PARTNROFF=1", 0 },
	};
	for (const auto &c : cases) {
		dev_t got = name_to_dev_t(c.name);
		if (got != c.dev)
			ktest_fail(t, __FILE__, __LINE__, "name_to_dev_t(\"%s\") = %u:%u, want %u:%u",
				   c.name, MAJOR(got), MINOR(got), MAJOR(c.dev), MINOR(c.dev));
	}
}

/* A malformed PARTUUID= can never match: it switches rootwait off so start-up cannot hang. */
static void root_dev_bad_partuuid_stops_rootwait(struct ktest *t)
{
	static const struct {
		const char *name;
		bool valid;
	} cases[] = {
		{ "PARTUUID=abcd", true },
		{ "PARTUUID=abcd/PARTNROFF=-2", true },
		{ "PARTUUID=", false },
		{ "PARTUUID=/PARTNROFF=1", false },
		{ "PARTUUID=abcd/", false },
		{ "PARTUUID=abcd/PARTNROFF=", false },
		{ "PARTUUID=abcd/PARTNROFF=1x", false },
		{ "PARTUUID=abcd/OFFSET=1", false },
	};
	int saved = root_wait;
	for (const auto &c : cases) {
		root_wait = 1;
		KEXPECT_EQ(t, name_to_dev_t(c.name), 0u);
		if (root_wait != (c.valid ? 1 : 0))
			ktest_fail(t, __FILE__, __LINE__, "%s: rootwait %d after the lookup", c.name,
				   root_wait);
	}
	root_wait = saved;
}

KTEST_SUITE(root_dev, KTEST_CASE(root_dev_numeric_names),
	    KTEST_CASE(root_dev_bad_partuuid_stops_rootwait));
