/*
 * The vDSO as a program finds it: through AT_SYSINFO_EHDR, parsed here with nothing but the
 * ELF layouts, and its clock and CPU functions agreeing with the system calls.
 */
#include "../rt/rt.h"
#include <quarn/elf.h>
#include <quarn/auxvec.h>

namespace {

struct vdso_syms {
	const Elf64_Sym *symtab;
	const char *strtab;
	unsigned long nsyms;
	unsigned long bias;
	bool versioned; /* the version name is among the strings */
};

bool parse_vdso(unsigned long base, vdso_syms *v)
{
	const auto *eh = (const Elf64_Ehdr *)base;
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh->e_type != ET_DYN || eh->e_machine != EM_X86_64)
		return false;
	const auto *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = nullptr;
	bool have_load = false;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD && !have_load) {
			v->bias = base + ph[i].p_offset - ph[i].p_vaddr;
			have_load = true;
		} else if (ph[i].p_type == PT_DYNAMIC) {
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
		}
	}
	if (!have_load || !dyn)
		return false;
	const unsigned int *hash = nullptr;
	unsigned long strsz = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			v->symtab = (const Elf64_Sym *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			v->strtab = (const char *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			hash = (const unsigned int *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRSZ)
			strsz = dyn->d_un.d_val;
	}
	if (!v->symtab || !v->strtab || !hash)
		return false;
	v->nsyms = hash[1]; /* nchain: one entry per symbol */
	v->versioned = false;
	for (unsigned long i = 0; i + 9 < strsz; i++)
		if (!memcmp(v->strtab + i, "QUARN_2.6", 10))
			v->versioned = true;
	return true;
}

void *vdso_sym(const vdso_syms *v, const char *name)
{
	for (unsigned long i = 0; i < v->nsyms; i++) {
		const Elf64_Sym *s = &v->symtab[i];
		if (s->st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s->st_info) != STT_FUNC)
			continue;
		if (!strcmp(v->strtab + s->st_name, name))
			return (void *)(v->bias + s->st_value);
	}
	return nullptr;
}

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
	vdso_syms v = {};
	UCHECK(parse_vdso(base, &v));
	UCHECK(v.versioned);
	static const char *const names[] = { "__vdso_clock_gettime", "__vdso_gettimeofday",
					     "__vdso_time", "__vdso_getcpu", "__vdso_clock_getres",
					     "clock_gettime", "gettimeofday", "time", "getcpu" };
	for (const char *n : names)
		if (!vdso_sym(&v, n)) {
			rt_printf("  missing %s\n", n);
			UCHECK(!"vDSO symbol");
		}
}

UCASE(vdso, clocks_agree_with_system_calls)
{
	vdso_syms v = {};
	UCHECK(parse_vdso(rt_getauxval(AT_SYSINFO_EHDR), &v));
	auto vgettime = (int (*)(int, ts64 *))vdso_sym(&v, "__vdso_clock_gettime");
	auto vgtod = (int (*)(tv64 *, void *))vdso_sym(&v, "__vdso_gettimeofday");
	auto vtime = (long (*)(long *))vdso_sym(&v, "__vdso_time");
	auto vgetres = (int (*)(int, ts64 *))vdso_sym(&v, "__vdso_clock_getres");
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
	vdso_syms v = {};
	UCHECK(parse_vdso(rt_getauxval(AT_SYSINFO_EHDR), &v));
	auto vgetcpu = (long (*)(unsigned *, unsigned *, void *))vdso_sym(&v, "__vdso_getcpu");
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
