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
	struct tv_pair tv = { -1, -1 }, tv2;
	UCHECK_EQ(((vsys2_t)VSYSCALL)(&tv, nullptr), 0);
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv2, 0), 0);
	UCHECK(tv.sec > 0 && tv.usec >= 0 && tv.usec < 1000000);
	UCHECK(tv2.sec - tv.sec >= 0 && tv2.sec - tv.sec <= 1);

	long t = 0;
	long r = ((vsys1_t)(VSYSCALL + 0x400))(&t);
	UCHECK_EQ(r, t);
	UCHECK(r >= tv.sec && r - tv.sec <= 1);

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
