/* "crashkernel=": the plain, ranged and suffixed forms, and which occurrence counts. */
#include <quarn/ktest.h>
#include <quarn/crash_core.h>
#include <quarn/string.h>
#include <quarn/printk.h>

static void crashkernel_forms(struct ktest *t)
{
	const unsigned long long G = 1ULL << 30, M = 1ULL << 20;
	static const struct {
		const char *cmdline;
		unsigned long long ram;
		int ret;
		unsigned long long size, base;
	} rows[] = {
		{ "crashkernel=256M", 4 * G, 0, 256 * M, 0 },
		{ "crashkernel=256M@16M", 4 * G, 0, 256 * M, 16 * M },
		{ "crashkernel=256M!", 4 * G, -EINVAL, 256 * M, 0 },
		{ "crashkernel=", 4 * G, -EINVAL, 0, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 4 * G, 0, 128 * M, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 1 * G, 0, 64 * M, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 256 * M, 0, 0, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M@32M", 4 * G, 0, 128 * M, 32 * M },
		{ "crashkernel=1G-512M:64M", 4 * G, -EINVAL, 0, 0 },
		{ "crashkernel=512M-:8G", 4 * G, -EINVAL, 0, 0 },
		{ "crashkernel=512M+2G:64M", 4 * G, -EINVAL, 0, 0 },
		{ "crashkernel=512M-2G;64M", 4 * G, -EINVAL, 0, 0 },
		{ "quiet crashkernel=128M crashkernel=256M,high crashkernel=64M", 4 * G, 0, 64 * M, 0 },
		{ "crashkernel=256M,high", 4 * G, -EINVAL, 0, 0 }, /* only a suffixed word */
		{ "nothing here", 4 * G, -EINVAL, 0, 0 },
	};
	for (const auto &row : rows) {
		char buf[96];
		strscpy(buf, row.cmdline, sizeof(buf));
		unsigned long long size = ~0ULL, base = ~0ULL;
		int ret = parse_crashkernel(buf, row.ram, &size, &base);
		bool ok = KEXPECT_EQ(t, ret, row.ret);
		if (ret == 0) {
			ok &= KEXPECT_EQ(t, size, row.size);
			ok &= KEXPECT_EQ(t, base, row.base);
		}
		if (!ok)
			pr_info("  cmdline \"%s\"\n", row.cmdline);
	}

	static const struct {
		const char *cmdline;
		bool high;
		int ret;
		unsigned long long size;
	} suffixed[] = {
		{ "crashkernel=128M crashkernel=256M,high crashkernel=64M", true, 0, 256 << 20 },
		{ "crashkernel=256M,high crashkernel=512M,high", true, 0, 512 << 20 },
		{ "crashkernel=72M,low", false, 0, 72 << 20 },
		{ "crashkernel=0,low", false, 0, 0 },
		{ "crashkernel=72M,lowx", false, -EINVAL, 0 },   /* not a ",low" word: none fits */
		{ "crashkernel=,low", false, -EINVAL, 0 },
		{ "crashkernel=128M", true, -EINVAL, 0 },
	};
	for (const auto &row : suffixed) {
		char buf[96];
		strscpy(buf, row.cmdline, sizeof(buf));
		unsigned long long size = ~0ULL, base = ~0ULL;
		int ret = row.high ? parse_crashkernel_high(buf, 4ULL << 30, &size, &base)
				   : parse_crashkernel_low(buf, 4ULL << 30, &size, &base);
		bool ok = KEXPECT_EQ(t, ret, row.ret);
		if (ret == 0)
			ok &= KEXPECT_EQ(t, size, row.size);
		if (!ok)
			pr_info("  cmdline \"%s\"\n", row.cmdline);
	}
}

KTEST_SUITE(crashkernel, KTEST_CASE(crashkernel_forms));
