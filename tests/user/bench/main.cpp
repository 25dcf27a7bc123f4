/*
 * The benchmark initramfs's /init: checks that the time-stamp counter counts instructions one
 * for one, runs every registered benchmark (or those named by "ubench=a,b.c" on the command line),
 * prints one figure per benchmark and restarts the machine.
 *
 * Run as "ubench to-prompt" (from the login shell's profile of the default system), it instead
 * reports the counter itself as "boot.to_prompt": under instruction counting, the virtual time
 * since the machine's first instruction, in instructions, until the shell was about to prompt.
 */
#include "ubench.h"

namespace {

constexpr int kBatches = 5;

unsigned long loop_cost_x100; /* UBENCH_LOOP's own instructions per pass, times 100 */
unsigned long loop_fixed;     /* and once per loop (its first test) */
unsigned long self_e;         /* two back-to-back readings of the counter */

bool selected(const char *list, const ubench_def *d)
{
	if (!list || !*list || !strcmp(list, "all"))
		return true;
	size_t slen = strlen(d->suite), nlen = strlen(d->name);
	for (const char *p = list; *p;) {
		const char *end = p;
		while (*end && *end != ',')
			end++;
		size_t len = (size_t)(end - p);
		if (len == slen && !strncmp(p, d->suite, slen))
			return true;
		if (len == slen + 1 + nlen && !strncmp(p, d->suite, slen) && p[slen] == '.' &&
		    !strncmp(p + slen + 1, d->name, nlen))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

unsigned long empty_loop(long n)
{
	ubench b = {};
	b.n = n;
	ubench_start(&b);
	UBENCH_LOOP(&b)
		;
	ubench_stop(&b);
	return b.t1 - b.t0;
}

/* The counter must advance by exactly one per instruction: E from two bare readings, and a
 * fixed loop of dec/jnz pairs adding exactly 2 per pass (1000 more passes, 2000 more). */
unsigned long fixed_loop(unsigned long n)
{
	unsigned long best = ~0UL;
	for (int i = 0; i < 8; i++) {
		unsigned long k = n, a = ubench_rdtsc();
		asm volatile("1: dec %0\n\tjnz 1b" : "+r"(k));
		unsigned long b = ubench_rdtsc();
		best = b - a < best ? b - a : best;
	}
	return best;
}

bool self_check()
{
	unsigned long best = ~0UL;
	for (int i = 0; i < 8; i++) {
		unsigned long a = ubench_rdtsc(), b = ubench_rdtsc();
		best = b - a < best ? b - a : best;
	}
	self_e = best;
	unsigned long loop = fixed_loop(1000), loop2 = fixed_loop(2000);
	if (loop2 - loop != 2000 || loop < 2000 + self_e || loop > 2000 + self_e + 4) {
		rt_printf("kbench: self-check FAILED E=%lu loop(1000)=%lu loop(2000)=%lu\n", self_e,
			  loop, loop2);
		return false;
	}
	rt_printf("kbench: self-check ok E=%lu loop(1000)=%lu\n", self_e, loop);
	/* The harness's loop: linear in the passes, its cost per pass taken out of every figure. */
	unsigned long l1 = ~0UL, l2 = ~0UL;
	for (int i = 0; i < 8; i++) {
		unsigned long x = empty_loop(1000), y = empty_loop(2000);
		l1 = x < l1 ? x : l1;
		l2 = y < l2 ? y : l2;
	}
	if (l2 <= l1 || (l2 - l1) % 1000 || l1 - self_e < l2 - l1) {
		rt_printf("kbench: self-check FAILED harness loop not linear: %lu %lu\n", l1, l2);
		return false;
	}
	loop_cost_x100 = (l2 - l1) / 10;
	loop_fixed = l1 - self_e - (l2 - l1);
	return true;
}

/* Runs one benchmark; true when it printed a figure. */
bool run(const ubench_def *d)
{
	unsigned long best = ~0UL;
	ubench b = {};
	for (int batch = 0; batch <= kBatches; batch++) {
		b = {};
		b.n = d->n;
		d->fn(&b);
		if (b.failed || b.t1 < b.t0) {
			rt_printf("kbench: %s.%s FAILED %s\n", d->suite, d->name,
				  b.failed ? b.failed : "not timed");
			return false;
		}
		if (batch > 0 && b.t1 - b.t0 < best) /* batch 0 warms caches up */
			best = b.t1 - b.t0;
	}
	unsigned long own = best - self_e;
	unsigned long loop = loop_fixed + loop_cost_x100 * (unsigned long)d->n / 100;
	own = own > loop ? own - loop : 0;
	unsigned long x100 = own * 100 / (unsigned long)d->n;
	char extra[64] = "";
	int len = 0;
	if (b.bytes)
		len += rt_snprintf(extra + len, sizeof(extra) - len, " bytes=%lu", b.bytes);
	if (b.cleared)
		rt_snprintf(extra + len, sizeof(extra) - len, " cleared=%lu", b.cleared);
	rt_printf("kbench: %s.%s %lu.%02lu insns/op n=%ld%s\n", d->suite, d->name, x100 / 100,
		  x100 % 100, d->n, extra);
	return true;
}

} // namespace

int main(int argc, char **argv, char **)
{
	const char *selection = rt_getenv("ubench");
	int figures = 0, failed = 0;

	if (argc > 1 && !strcmp(argv[1], "to-prompt")) {
		unsigned long now = ubench_rdtsc();
		rt_printf("kbench: start (user space, boot to the shell's prompt)\n");
		bool ok = self_check();
		if (ok)
			rt_printf("kbench: boot.to_prompt %lu.00 insns/op n=1\n", now);
		rt_printf("kbench: done, %d figures, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
		rt_reboot(REBOOT_CMD_RESTART);
		return ok ? 0 : 1;
	}

	rt_printf("kbench: start (user space, selection \"%s\")\n", selection ? selection : "all");
	if (!self_check()) {
		rt_printf("kbench: done, 0 figures, 1 failed\n");
		rt_reboot(REBOOT_CMD_RESTART);
		return 1;
	}
	for (const ubench_def *d = __start_ubenches; d < __stop_ubenches; d++) {
		if (!selected(selection, d))
			continue;
		if (run(d))
			figures++;
		else
			failed++;
	}
	rt_printf("kbench: done, %d figures, %d failed\n", figures, failed);
	rt_reboot(REBOOT_CMD_RESTART);
	return failed ? 1 : 0;
}
