/* Panic, WARN and taint: a bootstrap form that reports and stops. */
#include <quarn/kernel.h>
#include <asm/processor.h>

int oops_in_progress;
int panic_timeout;
int panic_on_oops;
static unsigned long tainted_mask;

extern "C" void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list a;
	va_start(a, fmt);
	vsnprintf(buf, sizeof(buf), fmt, a);
	va_end(a);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	halt_forever();
}

extern "C" void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	pr_warn("WARNING: at %s:%d\n", file, line);
	if (fmt) {
		va_list a;
		va_start(a, fmt);
		vprintk(fmt, a);
		va_end(a);
	}
	add_taint(taint, 0);
}

extern "C" void __bug_at(const char *file, int line)
{
	pr_emerg("kernel BUG at %s:%u!\n", file, line);
	panic("BUG");
}

extern "C" void add_taint(unsigned flag, int)
{
	tainted_mask |= 1UL << flag;
}

extern "C" int test_taint(unsigned flag)
{
	return (tainted_mask >> flag) & 1;
}

extern "C" unsigned long get_taint(void)
{
	return tainted_mask;
}
