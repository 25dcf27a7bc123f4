/* The attribute files of the CMOS clock's class device, /sys/class/rtc/rtc0. */
#include "../rt/sysfs.h"
#include <quarn/fcntl.h>

namespace {

const char *const RTC0 = "/sys/class/rtc/rtc0";
char buf[256];

const char *rtc_read(const char *name)
{
	char path[128];
	rt_snprintf(path, sizeof(path), "%s/%s", RTC0, name);
	long n = sysfs_read(path, buf, sizeof(buf));
	if (n < 0)
		rt_snprintf(buf, sizeof(buf), "<error %ld>", n);
	return buf;
}

long rtc_write(const char *name, const char *s)
{
	char path[128];
	rt_snprintf(path, sizeof(path), "%s/%s", RTC0, name);
	return sysfs_write_str(path, s);
}

long long number(const char *s)
{
	long long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

bool digits(const char *s, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

} // namespace

UCASE(rtc_sysfs, time_and_identity)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK(strlen(rtc_read("name")) > 1);
	/* YYYY-MM-DD and hh:mm:ss. */
	rtc_read("date");
	UCHECK(strlen(buf) == 11 && digits(buf, 4) && buf[4] == '-' && digits(buf + 5, 2) && buf[7] == '-' &&
	       digits(buf + 8, 2));
	rtc_read("time");
	UCHECK(strlen(buf) == 9 && digits(buf, 2) && buf[2] == ':' && digits(buf + 3, 2) && buf[5] == ':');
	UCHECK(number(rtc_read("since_epoch")) > 1600000000LL);
	UCHECK(!strcmp(rtc_read("hctosys"), "1\n"));
	/* The CMOS clock has no calibration offset; its range is the century it counts. */
	UCHECK(!sysfs_exists("/sys/class/rtc/rtc0/offset"));
}

UCASE(rtc_sysfs, max_user_freq_limits)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static const struct {
		const char *in;
		long ret;
		const char *after;
	} cases[] = {
		{ "4095", 4, "4095\n" }, { "4096", -EINVAL, "4095\n" }, { "0", -EINVAL, "4095\n" },
		{ "0x10", 4, "16\n" },   { "12abc", -EINVAL, "16\n" },  { "-1", -EINVAL, "16\n" },
		{ "64", 2, "64\n" },
	};
	for (const auto &c : cases) {
		UCHECK_EQ(rtc_write("max_user_freq", c.in), c.ret);
		UCHECK(!strcmp(rtc_read("max_user_freq"), c.after));
	}
}

UCASE(rtc_sysfs, wakealarm)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK(sysfs_exists("/sys/class/rtc/rtc0/wakealarm"));
	UCHECK_EQ(rtc_write("wakealarm", "0"), 1);
	UCHECK(!strcmp(rtc_read("wakealarm"), ""));
	long long before = number(rtc_read("since_epoch"));
	UCHECK_EQ(rtc_write("wakealarm", "+1000"), 5);
	long long after = number(rtc_read("since_epoch"));
	long long at = number(rtc_read("wakealarm"));
	UCHECK(at >= before + 1000 && at <= after + 1000);
	/* A set alarm is not overridden, only extended. */
	UCHECK_EQ(rtc_write("wakealarm", "+2000"), -EBUSY);
	UCHECK_EQ(rtc_write("wakealarm", "+=60"), 4);
	UCHECK_EQ(number(rtc_read("wakealarm")), at + 60);
	UCHECK_EQ(rtc_write("wakealarm", "+x"), -EINVAL);
	/* A time in the past disables it; extending nothing is refused. */
	UCHECK_EQ(rtc_write("wakealarm", "0"), 1);
	UCHECK(!strcmp(rtc_read("wakealarm"), ""));
	UCHECK_EQ(rtc_write("wakealarm", "+=60"), -EINVAL);
}
