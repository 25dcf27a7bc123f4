/*
 * Clock-source registry: scaling factors from a frequency, the list ordered by rating, the
 * selection of the source timekeeping uses (with the administrator's override), suspend timing,
 * the boot options and the behaviour of the sysfs files.
 */
#define pr_fmt(fmt) "clocksource: " fmt
#define MODULE_PARAM_PREFIX "clocksource."

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/moduleparam.h>
#include <quarn/clocksource.h>

/* ---- factors ---- */

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	/* Bits that maxsec seconds of input need: mult may use only the remaining ones. */
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	/* The largest shift whose factor still fits in sftacc bits gives the best precision. */
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	/* The largest cycle count that does not overflow 64 bits with the largest adjustment. */
	u64 max_cycles = ~0ULL / ((u64)mult + maxadj);
	if (max_cycles > mask)
		max_cycles = mask;
	/* Converted with the smallest factor NTP may apply: the safe lower bound. */
	u64 max_nsecs = (max_cycles * (u64)(mult - maxadj)) >> shift;
	if (max_cyc)
		*max_cyc = max_cycles;
	/* Half of it, so that a value read too late is still recognised as bad. */
	return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(const struct clocksource *cs)
{
	return (u32)((u64)cs->mult * 11 / 100);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		/*
		 * Longest interval the factors must cover: the counter's wrap time, at least one
		 * second; wide counters keep 10 minutes so that precision is not wasted.
		 */
		u64 sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xffffffffULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, 1000000000U / scale, (u32)(sec * scale));
	}

	/* NTP may move mult by 11 %: make sure that never overflows or goes negative. */
	cs->maxadj = clocksource_max_adjustment(cs);
	while (freq && ((u64)cs->mult + cs->maxadj > 0xffffffffULL || cs->mult < cs->maxadj)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}

	WARN_ONCE(!freq && (u64)cs->mult + cs->maxadj > 0xffffffffULL,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);

	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		(unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

/* ---- registry state ---- */

LIST_HEAD(clocksource_list);
/*
 * Serialises the list, selection and override_name. A sleeping lock: a switch of the current
 * source runs under it through stop-machine. Lock order: clocksource_mutex, then watchdog_lock.
 */
static DEFINE_MUTEX(clocksource_mutex);

void clocksource_mutex_lock(void)
{
	mutex_lock(&clocksource_mutex);
}

void clocksource_mutex_unlock(void)
{
	mutex_unlock(&clocksource_mutex);
}

struct clocksource *curr_clocksource;            /* guarded by clocksource_mutex */
static struct clocksource *suspend_clocksource; /* guarded by clocksource_mutex */
static u64 suspend_start;
static char override_name[CS_NAME_LEN];        /* guarded by clocksource_mutex */
int finished_booting;

struct clocksource *clocksource_current(void)
{
	return curr_clocksource ? curr_clocksource : clocksource_default_clock();
}

/* Insert by rating, after every source of the same or a higher rating. Caller holds the mutex. */
void clocksource_enqueue(struct clocksource *cs)
{
	lockdep_assert_held(&clocksource_mutex);
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

/* ---- selection ---- */

static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CS_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (oneshot && !(cs->flags & CS_VALID_FOR_HRES)) {
				if (cs->flags & CS_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void)
{
	__clocksource_select(false);
}

static void clocksource_select_fallback(void)
{
	__clocksource_select(true);
}

/* ---- suspend timing ---- */

static void __clocksource_suspend_select(struct clocksource *cs)
{
	if (!(cs->flags & CS_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

static void clocksource_suspend_select(bool fallback)
{
	struct clocksource *cs, *old = suspend_clocksource;

	if (fallback)
		suspend_clocksource = nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (fallback && cs == old)
			continue;
		__clocksource_suspend_select(cs);
	}
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (suspend_clocksource == cs) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, delta, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	if (suspend_clocksource == cs)
		now = cycle_now;
	else
		now = suspend_clocksource->read(suspend_clocksource);

	if (now > suspend_start) {
		delta = clocksource_masked_delta(now, suspend_start, suspend_clocksource->mask);
		/* 128-bit product: a long sleep must not overflow the conversion. */
		nsec = (u64)(((unsigned __int128)delta * suspend_clocksource->mult) >> suspend_clocksource->shift);
	}
	if (suspend_clocksource != cs && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_touch_watchdog();
}

/* ---- registration ---- */

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	clocksource_arch_init(cs);
	__clocksource_update_freq_scale(cs, scale, freq);

	clocksource_mutex_lock();
	clocksource_watchdog_lock();
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	clocksource_watchdog_unlock();

	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	clocksource_mutex_unlock();
	return 0;
}

static void __clocksource_change_rating(struct clocksource *cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	clocksource_mutex_lock();
	clocksource_watchdog_lock();
	__clocksource_change_rating(cs, rating);
	clocksource_watchdog_unlock();

	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
	clocksource_mutex_unlock();
}

/* Caller holds the mutex. */
static int clocksource_unbind_locked(struct clocksource *cs)
{
	lockdep_assert_held(&clocksource_mutex);
	if (clocksource_is_watchdog(cs)) {
		clocksource_select_watchdog(true);
		if (clocksource_is_watchdog(cs))
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource) {
		clocksource_suspend_select(true);
		if (suspend_clocksource == cs)
			suspend_clocksource = nullptr;
	}

	clocksource_watchdog_lock();
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	clocksource_watchdog_unlock();
	return 0;
}

int clocksource_unbind(struct clocksource *cs)
{
	clocksource_mutex_lock();
	int ret = clocksource_unbind_locked(cs);
	clocksource_mutex_unlock();
	return ret;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	clocksource_mutex_lock();
	if (cs->list.next && !list_empty(&cs->list))
		ret = clocksource_unbind_locked(cs);
	clocksource_mutex_unlock();
	return ret;
}

/* ---- end of boot ---- */

static int __init clocksource_done_booting(void)
{
	clocksource_mutex_lock();
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	/* Drop the sources found unstable while booting before choosing. */
	__clocksource_watchdog_kthread();
	clocksource_select();
	clocksource_mutex_unlock();
	return 0;
}
fs_initcall(clocksource_done_booting);

/* ---- sysfs behaviour ---- */

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

ssize_t current_clocksource_show(char *buf)
{
	clocksource_mutex_lock();
	ssize_t n = snprintf(buf, 4096, "%s\n", clocksource_current()->name);
	clocksource_mutex_unlock();
	return n;
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;
	if (!name[0])
		return -EINVAL;

	clocksource_mutex_lock();
	strscpy(override_name, name, sizeof(override_name));
	clocksource_select();
	clocksource_mutex_unlock();
	return (ssize_t)count;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	struct clocksource *cs;
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	ret = -ENODEV;
	clocksource_mutex_lock();
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name) != 0)
			continue;
		ret = clocksource_unbind_locked(cs);
		break;
	}
	clocksource_mutex_unlock();
	return ret ? ret : (ssize_t)count;
}

ssize_t available_clocksource_show(char *buf)
{
	const size_t size = 4096;
	struct clocksource *cs;
	size_t count = 0;

	clocksource_mutex_lock();
	bool oneshot = tick_oneshot_mode_active();
	list_for_each_entry(cs, &clocksource_list, list) {
		if (oneshot && !(cs->flags & CS_VALID_FOR_HRES))
			continue;
		/* Leave room for the final newline and the terminator. */
		size_t room = count < size - 1 ? size - 1 - count : 0;
		count += scnprintf(buf + count, room, "%s ", cs->name);
		if (count >= size - 2)
			break;
	}
	clocksource_mutex_unlock();
	count += scnprintf(buf + count, size - count, "\n");
	return (ssize_t)count;
}

/* ---- boot options ---- */

static void boot_override_set(const char *str)
{
	clocksource_mutex_lock();
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	clocksource_mutex_unlock();
}

static int __init boot_override_clocksource(char *str)
{
	boot_override_set(str);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (str && !strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		boot_override_set("acpi_pm");
		return 1;
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	boot_override_set(str);
	return 1;
}
__setup("clock=", boot_override_clock);

const char *clocksource_override_name(void)
{
	return override_name;
}

void clocksource_set_override_name(const char *name)
{
	boot_override_set(name ? name : "");
}
