/*
 * The legacy vsyscall page: gettimeofday, time and getcpu called at their fixed addresses are
 * made by the kernel for the program; a misaligned entry, a read of the page and an output
 * pointer into kernel space end in SIGSEGV.
 */
#include "../rt/rt.h"
#include <quarn/signal.h>

namespace {

constexpr unsigned long VSYSCALL = 0xffffffffff600000ul;
typedef long (*vsys2_t)(void *, void *);
typedef long (*vsys1_t)(void *);

struct tv_pair {
	long sec, usec;
};

int call_misaligned(void *)
{
	((vsys1_t)(VSYSCALL + 8))(nullptr);
	return 1;
}
int read_page(void *)
{
	volatile unsigned char *p = (volatile unsigned char *)VSYSCALL;
	return *p;
}
int bad_output(void *)
{
	((vsys2_t)VSYSCALL)((void *)0xffff800000000000ul, nullptr);
	return 1;
}

} // namespace

UCASE(vsyscall_basic, emulated_calls)
{
	/*
	 * Each emulated clock read is bracketed by system calls. time() counts whole seconds of
	 * the clock as of the last tick, so it may trail a precise read made just before it by
	 * one second.
	 */
	struct tv_pair tv0, tv = { -1, -1 }, tv2;
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv0, 0), 0);
	UCHECK_EQ(((vsys2_t)VSYSCALL)(&tv, nullptr), 0);
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv2, 0), 0);
	UCHECK(tv.sec > 0 && tv.usec >= 0 && tv.usec < 1000000);
	UCHECK(tv.sec > tv0.sec || (tv.sec == tv0.sec && tv.usec >= tv0.usec));
	UCHECK(tv2.sec > tv.sec || (tv2.sec == tv.sec && tv2.usec >= tv.usec));

	long t = 0;
	long r = ((vsys1_t)(VSYSCALL + 0x400))(&t);
	struct tv_pair tv3;
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv3, 0), 0);
	UCHECK_EQ(r, t);
	UCHECK(r >= tv2.sec - 1 && r <= tv3.sec);

	/* The node is the one the system call reports for the same CPU (two nodes in some boots). */
	unsigned int cpu = 999, node = 999, cpu2 = 999, node2 = 999;
	for (;;) {
		UCHECK_EQ(((vsys2_t)(VSYSCALL + 0x800))(&cpu, &node), 0);
		UCHECK_EQ(rt_syscall(__NR_getcpu, (long)&cpu2, (long)&node2, 0), 0);
		if (cpu == cpu2)
			break; /* not moved in between */
	}
	UCHECK(cpu < 64);
	UCHECK_EQ(node, node2);
}

UCASE(vsyscall_basic, abuse_is_sigsegv)
{
	int (*rows[])(void *) = { call_misaligned, read_page, bad_output };
	for (auto fn : rows) {
		int status = rt_run_child(fn, nullptr);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
	}
}
