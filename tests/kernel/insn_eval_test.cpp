/* Tests of operand address evaluation on synthetic user register states in 64-, 32- and 16-bit addressing. */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <asm/insn-eval.h>
#include <asm/desc.h>
#include <asm/desc_defs.h>
#include <asm/segment.h>
#include <asm/cpu.h>
#include <asm/processor.h>
#include <asm/msr-index.h>
#include <asm/irqflags.h>

namespace {

unsigned long addr_of(const u8 *b, int len, bool x86_64, struct pt_regs *regs)
{
	struct insn insn;
	insn_init(&insn, b, len, x86_64);
	return insn_get_addr_ref(&insn, regs).addr();
}

struct pt_regs regs64(void)
{
	struct pt_regs r = {};
	r.cs = __USER_CS;
	r.ss = __USER_DS;
	r.ip = 0x400000;
	r.ax = 0x1000;
	r.bx = 0x2000;
	r.cx = 0x30;
	r.sp = 0x7fff0000;
	r.r12 = 0x500;
	r.r8 = 0x8000;
	return r;
}

constexpr int TLS_A = GDT_ENTRY_TLS_MIN, TLS_B = GDT_ENTRY_TLS_MIN + 1;
constexpr unsigned short SEL_A = TLS_A * 8 + 3, SEL_B = TLS_B * 8 + 3;

/* Two scratch descriptors in the current GDT's TLS slots, restored afterwards. */
struct scratch_gdt {
	struct desc_struct *gdt;
	struct desc_struct saved_a, saved_b;
	scratch_gdt(struct desc_struct a, struct desc_struct b) : gdt(get_current_gdt_rw())
	{
		saved_a = gdt[TLS_A];
		saved_b = gdt[TLS_B];
		gdt[TLS_A] = a;
		gdt[TLS_B] = b;
	}
	~scratch_gdt()
	{
		gdt[TLS_A] = saved_a;
		gdt[TLS_B] = saved_b;
	}
};

unsigned short read_ds(void)
{
	unsigned short v;
	__asm__ __volatile__("mov %%ds, %0" : "=r"(v));
	return v;
}
void load_ds(unsigned short v) { __asm__ __volatile__("mov %0, %%ds" ::"r"(v) : "memory"); }

} // namespace

static void insn_eval_64bit_forms(struct ktest *t)
{
	struct pt_regs r = regs64();
	/* RIP-relative: the next instruction's address plus the displacement. */
	static const u8 rip[] = { 0x8b, 0x05, 0x10, 0, 0, 0 };
	KEXPECT_EQ(t, addr_of(rip, sizeof(rip), true, &r), 0x400000ul + 6 + 0x10);
	/* base + index * 4 + disp8 */
	static const u8 sib[] = { 0x8b, 0x44, 0x8b, 0x08 };
	KEXPECT_EQ(t, addr_of(sib, sizeof(sib), true, &r), 0x2000ul + 0x30 * 4 + 8);
	/* SIB index 4 is no index; with REX.X it is r12. */
	static const u8 noidx[] = { 0x8b, 0x04, 0x24 };
	KEXPECT_EQ(t, addr_of(noidx, sizeof(noidx), true, &r), 0x7fff0000ul);
	static const u8 r12[] = { 0x42, 0x8b, 0x04, 0x24 };
	KEXPECT_EQ(t, addr_of(r12, sizeof(r12), true, &r), 0x7fff0000ul + 0x500);
	/* Displacement only through SIB base 5, mod 0. */
	static const u8 abs32[] = { 0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00 };
	KEXPECT_EQ(t, addr_of(abs32, sizeof(abs32), true, &r), 0x1000ul);
	/* Negative displacement, REX.B base. */
	static const u8 r8neg[] = { 0x41, 0x8b, 0x40, 0xf0 };
	KEXPECT_EQ(t, addr_of(r8neg, sizeof(r8neg), true, &r), 0x8000ul - 0x10);
	/* A 0x67 prefix truncates the effective address to 32 bits. */
	struct pt_regs big = r;
	big.ax = 0x1234500000010ul;
	static const u8 a32[] = { 0x67, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(a32, sizeof(a32), true, &big), 0x10ul);
	/* No memory operand to evaluate in a truncated instruction. */
	KEXPECT_EQ(t, addr_of(rip, 3, true, &r), ~0ul);
	KEXPECT_EQ(t, insn_get_addr_ref(nullptr, &r).addr(), ~0ul);
}

static void insn_eval_64bit_segments(struct ktest *t)
{
	struct pt_regs r = regs64();
	unsigned long fsbase = rdmsrl(MSR_FS_BASE);
	static const u8 ds[] = { 0x3e, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(ds, sizeof(ds), true, &r), 0x1000ul);
	static const u8 fs[] = { 0x64, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(fs, sizeof(fs), true, &r), 0x1000ul + fsbase);
	static const u8 two[] = { 0x64, 0x65, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(two, sizeof(two), true, &r), ~0ul);
}

/*
 * Regression: with three distinct prefixes the fourth prefix slot repeats the last one; a
 * segment override given last must still count once, not as two overrides.
 */
static void insn_eval_override_last_of_three_prefixes(struct ktest *t)
{
	struct pt_regs r = regs64();
	unsigned long fsbase = rdmsrl(MSR_FS_BASE);
	static const u8 b[] = { 0x66, 0x67, 0x64, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(b, sizeof(b), true, &r), (0x1000ul + fsbase));
	static const u8 b2[] = { 0x66, 0x67, 0x64, 0x65, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(b2, sizeof(b2), true, &r), ~0ul);
}

static void insn_eval_32bit_limits(struct ktest *t)
{
	/* SS: base 0x10000, limit 0xfff bytes; DS: base 0x20000, limit 0xfffff pages. */
	scratch_gdt g(desc_struct::make(0x40f3, 0x10000, 0xfff), desc_struct::make(0xc0f3, 0x20000, 0xfffff));
	struct pt_regs r = {};
	r.cs = __USER32_CS;
	r.ss = SEL_A;
	r.bp = 0xff0;
	static const u8 bp0[] = { 0x8b, 0x45, 0x00 }; /* mov eax,[ebp] */
	KEXPECT_EQ(t, addr_of(bp0, sizeof(bp0), false, &r), 0x10ff0ul);
	r.bp = 0x1000;
	KEXPECT_EQ(t, addr_of(bp0, sizeof(bp0), false, &r), ~0ul);

	/* CS override: the flat user code segment. */
	r.ax = 0x1234;
	static const u8 cs[] = { 0x2e, 0x8b, 0x00 };
	KEXPECT_EQ(t, addr_of(cs, sizeof(cs), false, &r), 0x1234ul);

	/* Default DS comes from the CPU's DS register. */
	unsigned long flags;
	local_irq_save(flags);
	unsigned short old_ds = read_ds();
	load_ds(SEL_B);
	static const u8 dsdef[] = { 0x8b, 0x00 };
	unsigned long got = addr_of(dsdef, sizeof(dsdef), false, &r);
	load_ds(old_ds);
	local_irq_restore(flags);
	KEXPECT_EQ(t, got, 0x21234ul);
}

static void insn_eval_16bit_forms(struct ktest *t)
{
	scratch_gdt g(desc_struct::make(0x40f3, 0x10000, 0xffff), desc_struct::make(0x40f3, 0x20000, 0xffff));
	struct pt_regs r = {};
	r.cs = __USER32_CS;
	r.ss = SEL_A;
	r.bp = 0x100;
	r.si = 0x20;
	r.bx = 0x3000;
	/* [bp+si+4]: SS by default. */
	static const u8 bpsi[] = { 0x67, 0x8b, 0x42, 0x04 };
	KEXPECT_EQ(t, addr_of(bpsi, sizeof(bpsi), false, &r), 0x10000ul + 0x124);
	/* 16-bit arithmetic wraps. */
	r.bp = 0xfff0;
	KEXPECT_EQ(t, addr_of(bpsi, sizeof(bpsi), false, &r), 0x10000ul + 0x14);

	unsigned long flags;
	local_irq_save(flags);
	unsigned short old_ds = read_ds();
	load_ds(SEL_B);
	static const u8 bxsi[] = { 0x67, 0x8b, 0x00 };  /* [bx+si]: DS */
	static const u8 d16[] = { 0x67, 0x8b, 0x06, 0x34, 0x12 }; /* [disp16]: DS */
	unsigned long a1 = addr_of(bxsi, sizeof(bxsi), false, &r);
	unsigned long a2 = addr_of(d16, sizeof(d16), false, &r);
	load_ds(old_ds);
	local_irq_restore(flags);
	KEXPECT_EQ(t, a1, 0x20000ul + 0x3020);
	KEXPECT_EQ(t, a2, 0x20000ul + 0x1234);
}

static void insn_eval_code_seg_params(struct ktest *t)
{
	scratch_gdt g(desc_struct::make(0xe0fb, 0, 0xfffff) /* L and D */, desc_struct::make(0x00fb, 0, 0xffff));
	struct pt_regs r = {};
	r.cs = __USER_CS;
	KEXPECT_EQ(t, insn_get_code_seg_params(&r), 0x84);
	r.cs = __USER32_CS;
	KEXPECT_EQ(t, insn_get_code_seg_params(&r), 0x44);
	r.cs = SEL_B;
	KEXPECT_EQ(t, insn_get_code_seg_params(&r), 0x22);
	r.cs = SEL_A;
	KEXPECT_EQ(t, insn_get_code_seg_params(&r), -EINVAL);
	r.cs = __USER_DS; /* a data segment */
	KEXPECT_EQ(t, insn_get_code_seg_params(&r), -EINVAL);
}

static void insn_eval_rm_register(struct ktest *t)
{
	struct pt_regs r = regs64();
	struct insn insn;
	static const u8 b[] = { 0x41, 0x8b, 0x00 };
	insn_init(&insn, b, sizeof(b), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &r), (int)offsetof(struct pt_regs, r8));
	static const u8 d[] = { 0x8b, 0x05, 0, 0, 0, 0 };
	insn_init(&insn, d, sizeof(d), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &r), -EDOM);
	/* Null selector: no base. */
	struct pt_regs r32 = {};
	r32.cs = __USER32_CS;
	r32.ss = 0;
	KEXPECT_EQ(t, insn_get_seg_base(&r32, INAT_SEG_REG_SS), ~0ul);
	KEXPECT_EQ(t, insn_get_seg_base(&r32, INAT_SEG_REG_DEFAULT), ~0ul);
}

KTEST_SUITE(insn_eval, KTEST_CASE(insn_eval_64bit_forms), KTEST_CASE(insn_eval_64bit_segments),
	    KTEST_CASE(insn_eval_override_last_of_three_prefixes), KTEST_CASE(insn_eval_32bit_limits),
	    KTEST_CASE(insn_eval_16bit_forms), KTEST_CASE(insn_eval_code_seg_params),
	    KTEST_CASE(insn_eval_rm_register));
