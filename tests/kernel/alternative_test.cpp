/*
 * Boot-time code patching: alternatives chosen by CPU feature (with padding, CALL and JMP
 * fix-ups), the user-access window sites, LOCK prefixes on one CPU, the memory-primitive
 * variants, and paravirtual call sites turned into native code.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/nops.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/string_64.h>
#include <asm/text-patching.h>

#define noipa __attribute__((noipa))

/* Present on every CPU this kernel runs on, and absent on every QEMU model it is tested on. */
#define FEAT_HAVE X86_FEATURE_FPU
#define FEAT_LACK X86_BUG_F00F

extern "C" {
extern const u8 alt_site_have[], alt_site_lack[], alt_site_short[], alt_site_jmp[],
	alt_site_lock[], alt_site_lock2[];
__visible int alt_target_a(void) { return 0xa; }
__visible int alt_target_b(void) { return 0xb; }
}

static noipa int alt_have(void)
{
	int v;
	__asm__ __volatile__(".globl alt_site_have\nalt_site_have:\n"
			     ALTERNATIVE("movl $1, %0", "movl $2, %0", FEAT_HAVE) : "=r"(v));
	return v;
}

static noipa int alt_lack(void)
{
	int v;
	__asm__ __volatile__(".globl alt_site_lack\nalt_site_lack:\n"
			     ALTERNATIVE("movl $1, %0", "movl $2, %0", FEAT_LACK) : "=r"(v));
	return v;
}

/* The replacement is shorter than the site: the rest becomes NOPs. */
static noipa int alt_short(void)
{
	int v;
	__asm__ __volatile__(".globl alt_site_short\nalt_site_short:\n"
			     ALTERNATIVE("movl $1, %0; movl $1, %0; movl $1, %0", "movl $3, %0",
					 FEAT_HAVE)
			     : "=r"(v));
	return v;
}

static noipa int alt_call(void)
{
	int v;
	__asm__ __volatile__(ALTERNATIVE("call alt_target_a", "call alt_target_b", FEAT_HAVE)
			     : "=a"(v)
			     :
			     : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
	return v;
}

/* A replacement JMP to a near label becomes a short jump plus a 3-byte NOP. */
static noipa int alt_jmp(void)
{
	int v = 0;
	__asm__ __volatile__("movl $1, %0\n"
			     ".globl alt_site_jmp\nalt_site_jmp:\n"
			     ALTERNATIVE("jmp 1f", "jmp 2f", FEAT_HAVE)
			     "1: movl $4, %0\n"
			     "2:\n"
			     : "+r"(v));
	return v;
}

static void alternative_by_feature(struct ktest *t)
{
	KASSERT_TRUE(t, boot_cpu_has(FEAT_HAVE));
	KASSERT_TRUE(t, !boot_cpu_has(FEAT_LACK));
	KEXPECT_EQ(t, alternatives_patched, 1);
	KEXPECT_EQ(t, alt_have(), 2);
	KEXPECT_EQ(t, alt_lack(), 1);
	/* The site of the present feature now starts with the replacement's opcode. */
	KEXPECT_EQ(t, alt_site_have[0], (u8)0xb8);
}

static void alternative_padding_call_jmp(struct ktest *t)
{
	KEXPECT_EQ(t, alt_short(), 3);
	/* movl $3, %reg is 5 bytes; the other 10 are the ideal NOPs, longest first. */
	KEXPECT_MEMEQ(t, alt_site_short + 5, ideal_nops[8], 8);
	KEXPECT_MEMEQ(t, alt_site_short + 13, ideal_nops[2], 2);

	KEXPECT_EQ(t, alt_call(), 0xb);

	KEXPECT_EQ(t, alt_jmp(), 1);
	KEXPECT_EQ(t, alt_site_jmp[0], (u8)JMP8_INSN_OPCODE);
	KEXPECT_MEMEQ(t, alt_site_jmp + 2, ideal_nops[3], 3);
}

/* Every user-access window site: STAC/CLAC with SMAP, the ideal 3-byte NOP without. */
static void smap_window_sites(struct ktest *t)
{
	static const u8 stac_insn[] = { 0x0f, 0x01, 0xcb };
	static const u8 clac_insn[] = { 0x0f, 0x01, 0xca };
	bool smap = boot_cpu_has(X86_FEATURE_SMAP);
	int sites = 0, good = 0;

	for (struct alt_instr *a = __start_altinstructions; a < __stop_altinstructions; a++) {
		if (a->cpuid != X86_FEATURE_SMAP || a->instrlen != 3)
			continue;
		const u8 *repl = alt_instr_repl(a);
		if (memcmp(repl, stac_insn, 3) && memcmp(repl, clac_insn, 3))
			continue;
		const u8 *site = alt_instr_site(a);
		sites++;
		if (!memcmp(site, smap ? repl : ideal_nops[3], 3))
			good++;
	}
	KEXPECT_GT(t, sites, 8);
	KEXPECT_EQ(t, good, sites);
	pr_info("alternatives: %d of %d user-access window sites hold %s\n", good, sites,
		smap ? "STAC/CLAC" : "NOPs");
}

static noipa void alt_lock_inc(int *p)
{
	__asm__ __volatile__(".globl alt_site_lock\nalt_site_lock:\n" LOCK_PREFIX "incl %0"
			     : "+m"(*p));
}

static noipa void alt_lock_inc2(int *p)
{
	__asm__ __volatile__(".globl alt_site_lock2\nalt_site_lock2:\n" LOCK_PREFIX "incl %0"
			     : "+m"(*p));
}

extern unsigned int setup_max_cpus;
static s32 test_locks[2];

/*
 * A uniprocessor boot turns LOCK prefixes into DS prefixes ("noreplace-smp" keeps them); a
 * registered table only touches sites inside its text range, and the add still works.
 */
static void smp_lock_prefix(struct ktest *t)
{
	bool up = !noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1);
	KEXPECT_EQ(t, uniproc_patched, up ? 1 : 0);
	KEXPECT_EQ(t, alt_site_lock[0], up ? (u8)0x3e : (u8)0xf0);
	int v = 41;
	alt_lock_inc(&v);
	KEXPECT_EQ(t, v, 42);
	if (up || noreplace_smp)
		return;

	/* The removal itself, on a table of two sites of which only the first is in range. */
	test_locks[0] = (s32)((const u8 *)alt_site_lock - (const u8 *)&test_locks[0]);
	test_locks[1] = (s32)((const u8 *)alt_site_lock2 - (const u8 *)&test_locks[1]);
	uniproc_patched = 1;
	alternatives_smp_module_add(nullptr, "test", test_locks, test_locks + 2, (void *)alt_site_lock,
				    (void *)(alt_site_lock + 1));
	KEXPECT_EQ(t, alt_site_lock[0], (u8)0x3e);
	KEXPECT_EQ(t, alt_site_lock2[0], (u8)0xf0);
	if (num_possible_cpus() != 1)
		KEXPECT_EQ(t, alternatives_text_reserved((void *)alt_site_lock, (void *)(alt_site_lock + 1)), 1);
	KEXPECT_EQ(t, alternatives_text_reserved((void *)alt_site_lock2, (void *)(alt_site_lock2 + 1)), 0);
	alt_lock_inc(&v);
	alt_lock_inc2(&v);
	KEXPECT_EQ(t, v, 44);

	alternatives_smp_module_del(nullptr);
	uniproc_patched = 0;
	static const u8 lock = 0xf0;
	spin_guard g(&text_mutex);
	text_poke((void *)alt_site_lock, &lock, 1);
}

/* --- memory primitives ----------------------------------------------------------------- */

static u8 mem_src[8192 + 64], mem_dst[8192 + 64], mem_ref[8192 + 64];

static void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7 + (i >> 8));
}

static void ref_copy(u8 *d, const u8 *s, size_t n)
{
	for (size_t i = 0; i < n; i++)
		((volatile u8 *)d)[i] = s[i];
}

typedef void *(*copy_fn)(void *, const void *, size_t);
typedef void *(*set_fn)(void *, int, size_t);

/* Every variant gives the same bytes (and touches nothing around them) over sizes and alignments. */
static void memcpy_memset_variants_agree(struct ktest *t)
{
	static const struct {
		const char *name;
		copy_fn fn;
	} copies[] = { { "memcpy", memcpy }, { "memcpy_orig", memcpy_orig },
		       { "memcpy_erms", memcpy_erms }, { "memmove", memmove } };
	static const struct {
		const char *name;
		set_fn fn;
	} sets[] = { { "memset", memset }, { "memset_orig", memset_orig }, { "memset_erms", memset_erms } };
	static const size_t sizes[] = { 0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64,
					65, 127, 200, 679, 680, 681, 1000, 4096, 8000 };

	fill_pattern(mem_src, sizeof(mem_src), 3);
	for (const auto &c : copies)
		for (size_t n : sizes)
			for (unsigned int sa = 0; sa < 8; sa += 3)
				for (unsigned int da = 0; da < 8; da += 5) {
					memset(mem_dst, 0xee, sizeof(mem_dst));
					memset(mem_ref, 0xee, sizeof(mem_ref));
					ref_copy(mem_ref + 8 + da, mem_src + sa, n);
					void *r = c.fn(mem_dst + 8 + da, mem_src + sa, n);
					if (r != mem_dst + 8 + da ||
					    memcmp(mem_dst, mem_ref, n + 32)) {
						KEXPECT_TRUE(t, !"copy mismatch");
						pr_err("%s: len %zu src+%u dst+%u\n", c.name, n, sa, da);
						return;
					}
				}

	for (const auto &s : sets)
		for (size_t n : sizes)
			for (unsigned int da = 0; da < 8; da++) {
				memset(mem_dst, 0xee, sizeof(mem_dst));
				ref_copy(mem_ref, mem_dst, sizeof(mem_ref));
				for (size_t i = 0; i < n; i++)
					mem_ref[8 + da + i] = 0x5c;
				void *r = s.fn(mem_dst + 8 + da, 0x15c, n);
				if (r != mem_dst + 8 + da || memcmp(mem_dst, mem_ref, n + 32)) {
					KEXPECT_TRUE(t, !"set mismatch");
					pr_err("%s: len %zu dst+%u\n", s.name, n, da);
					return;
				}
			}
}

/* Overlapping moves in both directions, short and long (the REP MOVSQ paths included). */
static void memmove_overlap(struct ktest *t)
{
	static const struct {
		long shift;
		size_t n;
	} cases[] = { { 1, 1000 }, { -1, 1000 }, { 8, 2000 }, { -8, 2000 }, { 3, 31 },
		      { -3, 31 },  { 256, 4000 }, { -256, 4000 }, { 1, 0 } };

	for (const auto &c : cases) {
		fill_pattern(mem_src, sizeof(mem_src), 9);
		ref_copy(mem_ref, mem_src, sizeof(mem_ref));
		u8 *base = mem_src + 1024;
		/* Reference: copy through a separate buffer. */
		ref_copy(mem_dst, base, c.n);
		ref_copy(mem_ref + 1024 + c.shift, mem_dst, c.n);
		void *r = memmove(base + c.shift, base, c.n);
		KEXPECT_EQ(t, r, (void *)(base + c.shift));
		KEXPECT_MEMEQ(t, mem_src, mem_ref, sizeof(mem_ref));
	}
}

static u8 page_a[4096] __aligned(4096), page_b[4096] __aligned(4096);

static void page_copy_and_clear(struct ktest *t)
{
	fill_pattern(page_a, 4096, 1);
	memset(page_b, 0, 4096);
	copy_page(page_b, page_a);
	KEXPECT_MEMEQ(t, page_b, page_a, 4096);
	memset(page_b, 0, 4096);
	copy_page_regs(page_b, page_a);
	KEXPECT_MEMEQ(t, page_b, page_a, 4096);

	void (*clears[])(void *) = { clear_page_orig, clear_page_rep, clear_page_erms };
	static u8 zero[4096];
	for (auto fn : clears) {
		fill_pattern(page_b, 4096, 5);
		fn(page_b);
		KEXPECT_MEMEQ(t, page_b, zero, 4096);
	}
}

/* memcpy's entry holds the variant for this CPU, chosen once at boot. */
static void memcpy_entry_patched(struct ktest *t)
{
	const u8 *p = (const u8 *)memcpy;
	unsigned long target = 0;
	if (p[0] == JMP8_INSN_OPCODE)
		target = (unsigned long)p + 2 + (s8)p[1];
	else if (p[0] == JMP32_INSN_OPCODE)
		target = (unsigned long)p + 5 + *(const s32 *)(p + 1);

	if (boot_cpu_has(X86_FEATURE_ERMS))
		KEXPECT_EQ(t, target, (unsigned long)memcpy_erms);
	else if (boot_cpu_has(X86_FEATURE_REP_GOOD))
		KEXPECT_EQ(t, target, 0UL);
	else
		KEXPECT_EQ(t, target, (unsigned long)memcpy_orig);
}

KTEST_SUITE(alternatives, KTEST_CASE(alternative_by_feature),
	    KTEST_CASE(alternative_padding_call_jmp), KTEST_CASE(smap_window_sites),
	    KTEST_CASE(smp_lock_prefix));
KTEST_SUITE(memcpy_variants, KTEST_CASE(memcpy_memset_variants_agree),
	    KTEST_CASE(memmove_overlap), KTEST_CASE(page_copy_and_clear),
	    KTEST_CASE(memcpy_entry_patched));

/* --- paravirtual sites ----------------------------------------------------------------- */

static noipa unsigned long pv_irq_roundtrip(void)
{
	unsigned long f = paravirt_save_fl();
	paravirt_irq_disable();
	unsigned long inside = paravirt_save_fl();
	paravirt_restore_fl(f);
	return inside;
}

/* Bare hardware: interrupt-flag and CR sites hold the native instructions, never a call. */
static void paravirt_sites_native(struct ktest *t)
{
	static const struct {
		u8 type;
		u8 bytes[3];
		u8 len;
	} expect[] = {
		{ (u8)PARAVIRT_PATCH(irq.irq_disable), { 0xfa }, 1 },
		{ (u8)PARAVIRT_PATCH(irq.irq_enable), { 0xfb }, 1 },
		{ (u8)PARAVIRT_PATCH(irq.save_fl), { 0x9c, 0x58 }, 2 },
		{ (u8)PARAVIRT_PATCH(irq.restore_fl), { 0x57, 0x9d }, 2 },
		{ (u8)PARAVIRT_PATCH(mmu.read_cr3), { 0x0f, 0x20, 0xd8 }, 3 },
	};

	unsigned long before = native_save_fl();
	unsigned long inside = pv_irq_roundtrip();
	KEXPECT_EQ(t, inside & X86_EFLAGS_IF, 0UL);
	KEXPECT_EQ(t, native_save_fl() & X86_EFLAGS_IF, before & X86_EFLAGS_IF);
	KEXPECT_EQ(t, paravirt_read_cr3(), native_read_cr3());

	int checked = 0;
	for (struct paravirt_patch_site *p = __start_parainstructions; p < __stop_parainstructions; p++) {
		/* No site keeps its indirect call through the table. */
		KEXPECT_FALSE(t, p->instr[0] == 0xff);
		for (const auto &e : expect) {
			if (p->type != e.type)
				continue;
			KEXPECT_MEMEQ(t, p->instr, e.bytes, e.len);
			KEXPECT_MEMEQ(t, p->instr + e.len, ideal_nops[p->len - e.len], p->len - e.len);
			checked++;
		}
	}
	KEXPECT_GE(t, checked, 4);
}

/* The default rule: UD2 for an empty slot, nothing for the NOP, MOV for identity, CALL else. */
static void paravirt_patch_default_rule(struct ktest *t)
{
	u8 buf[16];
	unsigned long addr = 0xffffffff81000000UL;

	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(t, paravirt_patch_default((u8)PARAVIRT_PATCH(cpu.load_gs_index), buf, addr, 7), 2u);
	KEXPECT_EQ(t, buf[0], (u8)0x0f);
	KEXPECT_EQ(t, buf[1], (u8)0x0b);

	KEXPECT_EQ(t, paravirt_patch_default((u8)PARAVIRT_PATCH(cpu.alloc_ldt), buf, addr, 7), 0u);

	KEXPECT_EQ(t, paravirt_patch_default((u8)PARAVIRT_PATCH(mmu.pte_val), buf, addr, 7), 3u);
	static const u8 mov64[] = { 0x48, 0x89, 0xf8 };
	KEXPECT_MEMEQ(t, buf, mov64, 3);

	KEXPECT_EQ(t, paravirt_patch_default((u8)PARAVIRT_PATCH(cpu.wbinvd), buf, addr, 7), 5u);
	KEXPECT_EQ(t, buf[0], (u8)CALL_INSN_OPCODE);
	s32 d;
	memcpy(&d, buf + 1, 4);
	KEXPECT_EQ(t, addr + 5 + d, (unsigned long)pv_ops.cpu.wbinvd);

	/* native_patch knows the instruction; a site too short for it cannot be patched. */
	KEXPECT_EQ(t, native_patch((u8)PARAVIRT_PATCH(cpu.wbinvd), buf, addr, 7), 2u);
	KEXPECT_EQ(t, buf[0], (u8)0x0f);
	KEXPECT_EQ(t, buf[1], (u8)0x09);
	KEXPECT_EQ(t, native_patch((u8)PARAVIRT_PATCH(lock.vcpu_is_preempted), buf, addr, 7), 2u);
	KEXPECT_TRUE(t, pv_is_native_spin_unlock());
	KEXPECT_TRUE(t, pv_is_native_vcpu_is_preempted());
}

static void paravirt_lazy_modes(struct ktest *t)
{
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	paravirt_enter_lazy_mmu();
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_flush_lazy_mmu();
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);

	paravirt_leave_lazy_mmu();
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);

	/*
	 * A context switch runs in CPU lazy mode. (Natively the lazy-mode slots are NOPs, so MMU
	 * mode is never entered through them and no task gets the resume flag.)
	 */
	static struct task_struct task;
	task.flags = 0;
	paravirt_start_context_switch(&task);
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	paravirt_end_context_switch(&task);
	KEXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	KEXPECT_EQ(t, task.flags, 0u);
}

KTEST_SUITE(paravirt, KTEST_CASE(paravirt_sites_native), KTEST_CASE(paravirt_patch_default_rule),
	    KTEST_CASE(paravirt_lazy_modes));
