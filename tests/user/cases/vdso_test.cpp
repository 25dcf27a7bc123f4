/*
 * The vDSO as a program finds it: through AT_SYSINFO_EHDR, parsed here with nothing but the
 * ELF layouts, and its clock and CPU functions agreeing with the system calls.
 */
#include "../rt/rt.h"
#include "../rt/vdso.h"
#include <quarn/auxvec.h>

namespace {

struct ts64 {
	long sec, nsec;
};
struct tv64 {
	long sec, usec;
};

long ts_ns(const ts64 &t) { return t.sec * 1000000000L + t.nsec; }

} // namespace

UCASE(vdso, found_through_auxv_and_parsed)
{
	unsigned long base = rt_getauxval(AT_SYSINFO_EHDR);
	UCHECK(base != 0 && (base & 4095) == 0);
	rt_vdso v = {};
	UCHECK(rt_vdso_parse(base, &v));
	UCHECK(v.versioned);
	static const char *const names[] = { "__vdso_clock_gettime", "__vdso_gettimeofday",
					     "__vdso_time", "__vdso_getcpu", "__vdso_clock_getres",
					     "clock_gettime", "gettimeofday", "time", "getcpu" };
	for (const char *n : names)
		if (!rt_vdso_sym(&v, n)) {
			rt_printf("  missing %s\n", n);
			UCHECK(!"vDSO symbol");
		}
}

UCASE(vdso, clocks_agree_with_system_calls)
{
	rt_vdso v = {};
	UCHECK(rt_vdso_parse(rt_getauxval(AT_SYSINFO_EHDR), &v));
	auto vgettime = (int (*)(int, ts64 *))rt_vdso_sym(&v, "__vdso_clock_gettime");
	auto vgtod = (int (*)(tv64 *, void *))rt_vdso_sym(&v, "__vdso_gettimeofday");
	auto vtime = (long (*)(long *))rt_vdso_sym(&v, "__vdso_time");
	auto vgetres = (int (*)(int, ts64 *))rt_vdso_sym(&v, "__vdso_clock_getres");
	UCHECK(vgettime && vgtod && vtime && vgetres);

	/* Each vDSO reading lies between two system-call readings of the same clock. */
	static const int clocks[] = { 0 /* realtime */, 1 /* monotonic */, 4 /* raw */,
				      7 /* boot time */, 5 /* realtime coarse */,
				      6 /* monotonic coarse */ };
	for (int clk : clocks) {
		bool coarse = clk == 5 || clk == 6;
		for (int round = 0; round < 100; round++) {
			ts64 a, b, c;
			UCHECK_EQ(rt_syscall(__NR_clock_gettime, clk, (long)&a), 0);
			UCHECK_EQ(vgettime(clk, &b), 0);
			UCHECK_EQ(rt_syscall(__NR_clock_gettime, clk, (long)&c), 0);
			UCHECK(b.nsec >= 0 && b.nsec < 1000000000L);
			/* A coarse clock may trail the precise one by a tick. */
			long slack = coarse ? 4000000L : 0;
			if (ts_ns(b) + slack < ts_ns(a) || ts_ns(b) > ts_ns(c) + slack) {
				rt_printf("  clock %d: %ld.%09ld not within %ld.%09ld .. %ld.%09ld\n", clk,
					  b.sec, b.nsec, a.sec, a.nsec, c.sec, c.nsec);
				UCHECK(!"vDSO clock out of order");
			}
		}
	}
	/* An unknown clock goes to the system call and its error. */
	ts64 t;
	UCHECK_EQ(vgettime(1000, &t), -EINVAL);

	tv64 tv1, tv2, tv3;
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv1, 0), 0);
	UCHECK_EQ(vgtod(&tv2, nullptr), 0);
	UCHECK_EQ(rt_syscall(__NR_gettimeofday, (long)&tv3, 0), 0);
	long u1 = tv1.sec * 1000000 + tv1.usec, u2 = tv2.sec * 1000000 + tv2.usec,
	     u3 = tv3.sec * 1000000 + tv3.usec;
	UCHECK(u1 <= u2 && u2 <= u3);

	long s1 = rt_syscall(__NR_time, 0), out = 0;
	long s2 = vtime(&out);
	long s3 = rt_syscall(__NR_time, 0);
	UCHECK(s1 <= s2 + 1 && s2 <= s3);
	UCHECK_EQ(out, s2);

	ts64 res;
	UCHECK_EQ(vgetres(1, &res), 0);
	UCHECK(res.sec == 0 && res.nsec > 0);
	UCHECK_EQ(vgetres(6, &res), 0);
	UCHECK_EQ(res.nsec, 4000000);
}

UCASE(vdso, getcpu_agrees_with_system_call)
{
	rt_vdso v = {};
	UCHECK(rt_vdso_parse(rt_getauxval(AT_SYSINFO_EHDR), &v));
	auto vgetcpu = (long (*)(unsigned *, unsigned *, void *))rt_vdso_sym(&v, "__vdso_getcpu");
	UCHECK(vgetcpu);
	/* The task may move between the two readings; agreement within a few tries is enough. */
	bool agreed = false;
	for (int i = 0; i < 50 && !agreed; i++) {
		unsigned int c1 = ~0u, n1 = ~0u, c2 = ~0u, n2 = ~0u;
		UCHECK_EQ(vgetcpu(&c1, &n1, nullptr), 0);
		UCHECK_EQ(rt_syscall(__NR_getcpu, (long)&c2, (long)&n2, 0), 0);
		agreed = c1 == c2 && n1 == n2;
	}
	UCHECK(agreed);
}
