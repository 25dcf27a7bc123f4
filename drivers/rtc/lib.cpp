/* Calendar routines of the RTC drivers: month lengths, validity and conversions to seconds. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/rtc.h>

static const unsigned char rtc_days_in_month[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

static const unsigned short rtc_ydays[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

/* 0-based day of the year. */
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

static constexpr long leaps_thru(long y)
{
	return y / 4 - y / 100 + y / 400;
}

/* Meaningful for times from 1970 on; tm_yday here is 1-based. */
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	time64_t days = time / 86400;
	int secs = (int)(time - days * 86400);
	long year, month;

	tm->tm_wday = (int)((days + 4) % 7);
	year = 1970 + days / 365;
	days -= (year - 1970) * 365 + leaps_thru(year - 1) - leaps_thru(1969);
	while (days < 0) {
		year -= 1;
		days += 365 + is_leap_year((unsigned int)year);
	}
	tm->tm_year = (int)(year - 1900);
	tm->tm_yday = (int)days + 1;

	for (month = 0; month < 11; month++) {
		int newdays = (int)days - rtc_month_days((unsigned int)month, (unsigned int)year);
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = (int)month;
	tm->tm_mday = (int)days + 1;

	tm->tm_hour = secs / 3600;
	secs -= tm->tm_hour * 3600;
	tm->tm_min = secs / 60;
	tm->tm_sec = secs - tm->tm_min * 60;
	tm->tm_isdst = 0;
}

int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > INT_MAX - 1900 || (unsigned int)tm->tm_mon >= 12 ||
	    tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
	    (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1,
			(unsigned int)tm->tm_mday, (unsigned int)tm->tm_hour, (unsigned int)tm->tm_min,
			(unsigned int)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	time64_t secs = rtc_tm_to_time64(&tm);

	if (secs >= KTIME_SEC_MAX_VALUE)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC;
}

/* A time with a nanosecond part rounds up to the next whole second. */
struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct timespec64 ts = ns_to_timespec64(kt);
	struct rtc_time ret;

	if (ts.tv_nsec)
		ts.tv_sec++;
	rtc_time64_to_tm(ts.tv_sec, &ret);
	return ret;
}

char *rtc_format_tm(char *buf, size_t size, const struct rtc_time *tm)
{
	snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1,
		 tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
	return buf;
}

char *rtc_format_date(char *buf, size_t size, const struct rtc_time *tm)
{
	snprintf(buf, size, "%04d-%02d-%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
	return buf;
}

char *rtc_format_clock(char *buf, size_t size, const struct rtc_time *tm)
{
	snprintf(buf, size, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
	return buf;
}
