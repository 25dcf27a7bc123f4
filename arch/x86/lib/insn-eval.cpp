/*
 * Linear address of an instruction's memory operand, computed the way the processor does:
 * ModRM/SIB effective address in 16-, 32- or 64-bit addressing, the segment that applies
 * (override prefix or default) and that segment's base and limit.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <asm/insn-eval.h>
#include <asm/desc.h>
#include <asm/desc_defs.h>
#include <asm/segment.h>
#include <asm/cpu.h>
#include <asm/msr-index.h>
#include <asm/processor.h>

#undef pr_fmt
#define pr_fmt(fmt) "insn: " fmt

namespace {

/* ModRM/SIB/REX register numbers to positions in pt_regs. */
constexpr int regoff_table[16] = {
	offsetof(struct pt_regs, ax), offsetof(struct pt_regs, cx), offsetof(struct pt_regs, dx),
	offsetof(struct pt_regs, bx), offsetof(struct pt_regs, sp), offsetof(struct pt_regs, bp),
	offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, r8),
	offsetof(struct pt_regs, r9), offsetof(struct pt_regs, r10), offsetof(struct pt_regs, r11),
	offsetof(struct pt_regs, r12), offsetof(struct pt_regs, r13), offsetof(struct pt_regs, r14),
	offsetof(struct pt_regs, r15),
};

unsigned long regs_get_register(struct pt_regs *regs, int off)
{
	return *(unsigned long *)((char *)regs + off);
}

bool is_string_insn(struct insn *insn)
{
	if (insn->opcode.nbytes != 1)
		return false;
	u8 op = insn->opcode.bytes[0];
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

/*
 * Count segment overrides among the distinct legacy prefixes. The fourth slot repeats the last
 * prefix, so with three distinct prefixes it duplicates one of the first three: counting it
 * again would refuse a single override given as the last of three prefixes.
 */
int get_seg_reg_override_idx(struct insn *insn)
{
	int idx = INAT_SEG_REG_DEFAULT, num_overrides = 0;
	for (int i = 0; i < 4; i++) {
		insn_byte_t p = insn->prefixes.bytes[i];
		if (!p)
			break;
		if (i == 3 && (p == insn->prefixes.bytes[0] || p == insn->prefixes.bytes[1] ||
			       p == insn->prefixes.bytes[2]))
			break;
		switch (inat_get_opcode_attribute(p) & INAT_PFX_MASK) {
		case INAT_PFX_CS: idx = INAT_SEG_REG_CS; num_overrides++; break;
		case INAT_PFX_SS: idx = INAT_SEG_REG_SS; num_overrides++; break;
		case INAT_PFX_DS: idx = INAT_SEG_REG_DS; num_overrides++; break;
		case INAT_PFX_ES: idx = INAT_SEG_REG_ES; num_overrides++; break;
		case INAT_PFX_FS: idx = INAT_SEG_REG_FS; num_overrides++; break;
		case INAT_PFX_GS: idx = INAT_SEG_REG_GS; num_overrides++; break;
		default: break;
		}
	}
	if (num_overrides > 1)
		return -EINVAL;
	return idx;
}

int resolve_default_seg(struct insn *insn, struct pt_regs *regs, int off)
{
	if (user_64bit_mode(regs))
		return INAT_SEG_REG_IGNORE;
	if (off == -EDOM)
		return INAT_SEG_REG_DS; /* displacement only */
	switch (off) {
	case offsetof(struct pt_regs, ax):
	case offsetof(struct pt_regs, cx):
	case offsetof(struct pt_regs, dx):
	case offsetof(struct pt_regs, bx):
	case offsetof(struct pt_regs, si):
		return INAT_SEG_REG_DS;
	case offsetof(struct pt_regs, di):
		return is_string_insn(insn) ? INAT_SEG_REG_ES : INAT_SEG_REG_DS;
	case offsetof(struct pt_regs, bp):
	case offsetof(struct pt_regs, sp):
		return INAT_SEG_REG_SS;
	case offsetof(struct pt_regs, ip):
		return INAT_SEG_REG_CS;
	default:
		return -EINVAL;
	}
}

int resolve_seg_reg(struct insn *insn, struct pt_regs *regs, int regoff)
{
	if (regoff == (int)offsetof(struct pt_regs, ip))
		return user_64bit_mode(regs) ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_CS;
	/* The destination of a string instruction is always ES:di. */
	if (is_string_insn(insn) && regoff == (int)offsetof(struct pt_regs, di))
		return resolve_default_seg(insn, regs, regoff);
	int idx = get_seg_reg_override_idx(insn);
	if (idx < 0)
		return idx;
	if (idx == INAT_SEG_REG_DEFAULT)
		return resolve_default_seg(insn, regs, regoff);
	if (user_64bit_mode(regs) && idx != INAT_SEG_REG_FS && idx != INAT_SEG_REG_GS)
		return INAT_SEG_REG_IGNORE;
	return idx;
}

#define savesel(seg)                                                                           \
	({                                                                                     \
		unsigned short __v;                                                            \
		__asm__ __volatile__("mov %%" #seg ", %0" : "=r"(__v));                        \
		__v;                                                                           \
	})

int get_segment_selector(struct pt_regs *regs, int idx)
{
	switch (idx) {
	case INAT_SEG_REG_IGNORE: return 0;
	case INAT_SEG_REG_CS: return (unsigned short)(regs->cs & 0xffff);
	case INAT_SEG_REG_SS: return (unsigned short)(regs->ss & 0xffff);
	case INAT_SEG_REG_DS: return savesel(ds);
	case INAT_SEG_REG_ES: return savesel(es);
	case INAT_SEG_REG_FS: return savesel(fs);
	case INAT_SEG_REG_GS: return savesel(gs);
	default: return -EINVAL;
	}
}

/*
 * Copy the descriptor that a selector names. Local descriptor tables do not exist in this
 * kernel yet, so a selector with the table bit set names nothing.
 */
bool get_desc(struct desc_struct *out, unsigned short sel)
{
	if (sel & 4) /* table indicator: LDT */
		return false;
	struct desc_ptr gdt;
	native_store_gdt(&gdt);
	unsigned long off = sel & ~7ul;
	if (off > gdt.size)
		return false;
	__builtin_memcpy(out, (const char *)gdt.address + off, sizeof(*out));
	return true;
}

unsigned long get_seg_limit(struct pt_regs *regs, int idx)
{
	int sel = get_segment_selector(regs, idx);
	if (sel < 0)
		return 0;
	if (user_64bit_mode(regs))
		return -1UL;
	if (!(sel & ~3))
		return 0;
	struct desc_struct desc;
	if (!get_desc(&desc, (unsigned short)sel))
		return 0;
	unsigned long limit = desc.limit();
	if (desc.g())
		limit = (limit << 12) + 0xfff;
	return limit;
}

int get_seg_base_limit(struct insn *insn, struct pt_regs *regs, int regoff, unsigned long *base,
		       unsigned long *limit)
{
	int idx = resolve_seg_reg(insn, regs, regoff);
	if (idx < 0)
		return idx;
	*base = insn_get_seg_base(regs, idx);
	if (*base == -1UL)
		return -EINVAL;
	if (!limit)
		return 0;
	*limit = get_seg_limit(regs, idx);
	if (!*limit)
		return -EINVAL;
	return 0;
}

int get_reg_offset(struct insn *insn, struct pt_regs *regs, enum reg_type type)
{
	int nr_registers = insn->x86_64 ? 16 : 8;
	int rex = insn->rex_prefix.value;
	int mod = X86_MODRM_MOD(insn->modrm.value);
	int regno;

	switch (type) {
	case REG_TYPE_RM:
		regno = X86_MODRM_RM(insn->modrm.value);
		if (mod == 0 && regno == 5)
			return -EDOM; /* disp32, or RIP-relative in 64-bit code */
		if (X86_REX_B(rex))
			regno += 8;
		break;
	case REG_TYPE_INDEX:
		regno = X86_SIB_INDEX(insn->sib.value);
		if (X86_REX_X(rex))
			regno += 8;
		if (mod != 3 && regno == 4)
			return -EDOM; /* no index */
		break;
	case REG_TYPE_BASE:
		regno = X86_SIB_BASE(insn->sib.value);
		if (mod == 0 && regno == 5)
			return -EDOM; /* displacement only */
		if (X86_REX_B(rex))
			regno += 8;
		break;
	default:
		if (printk_ratelimit())
			pr_err("invalid register type: %d\n", (int)type);
		return -EINVAL;
	}
	if (regno >= nr_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -EINVAL;
	}
	return regoff_table[regno];
}

/* The two registers of a 16-bit ModRM memory form; -EDOM for none. */
int get_reg_offset_16(struct insn *insn, int *offs1, int *offs2)
{
	static constexpr int r1[8] = {
		offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bp),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, si), offsetof(struct pt_regs, di),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, bx),
	};
	static constexpr int r2[8] = {
		offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, si),
		offsetof(struct pt_regs, di), -EDOM, -EDOM, -EDOM, -EDOM,
	};
	int mod = X86_MODRM_MOD(insn->modrm.value), rm = X86_MODRM_RM(insn->modrm.value);
	if (mod == 3)
		return -EINVAL;
	*offs1 = r1[rm];
	*offs2 = r2[rm];
	if (mod == 0 && rm == 6)
		*offs1 = *offs2 = -EDOM; /* disp16 only */
	return 0;
}

int get_eff_addr_reg(struct insn *insn, struct pt_regs *regs, int *regoff, long *eff_addr)
{
	insn_get_modrm(insn);
	if (!insn->modrm.got || X86_MODRM_MOD(insn->modrm.value) != 3)
		return -EINVAL;
	*regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*regoff < 0)
		return -EINVAL;
	unsigned long v = regs_get_register(regs, *regoff);
	if (insn->addr_bytes == 2)
		v &= 0xffff;
	else if (insn->addr_bytes == 4)
		v &= 0xffffffff;
	*eff_addr = (long)v;
	return 0;
}

int get_eff_addr_modrm(struct insn *insn, struct pt_regs *regs, int *regoff, long *eff_addr)
{
	if (X86_MODRM_MOD(insn->modrm.value) > 2)
		return -EINVAL;
	*regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*regoff < 0 && *regoff != -EDOM)
		return -EINVAL;
	unsigned long base;
	if (*regoff == -EDOM)
		base = user_64bit_mode(regs) ? regs->ip + insn->length : 0;
	else
		base = regs_get_register(regs, *regoff);
	unsigned long sum = base + (long)insn->displacement.value;
	*eff_addr = insn->addr_bytes == 4 ? (long)(u32)sum : (long)sum;
	return 0;
}

int get_eff_addr_modrm_16(struct insn *insn, struct pt_regs *regs, int *regoff, short *eff_addr)
{
	int off1, off2;
	if (get_reg_offset_16(insn, &off1, &off2) < 0)
		return -EINVAL;
	u16 a1 = off1 == -EDOM ? 0 : (u16)regs_get_register(regs, off1);
	u16 a2 = off2 == -EDOM ? 0 : (u16)regs_get_register(regs, off2);
	*eff_addr = (short)(u16)(a1 + a2 + (u16)insn->displacement.value);
	*regoff = off1; /* the first register picks the default segment */
	return 0;
}

int get_eff_addr_sib(struct insn *insn, struct pt_regs *regs, int *base_offset, long *eff_addr)
{
	if (X86_MODRM_MOD(insn->modrm.value) > 2)
		return -EINVAL;
	*base_offset = get_reg_offset(insn, regs, REG_TYPE_BASE);
	if (*base_offset < 0 && *base_offset != -EDOM)
		return -EINVAL;
	int indx_offset = get_reg_offset(insn, regs, REG_TYPE_INDEX);
	if (indx_offset < 0 && indx_offset != -EDOM)
		return -EINVAL;
	unsigned long base = *base_offset == -EDOM ? 0 : regs_get_register(regs, *base_offset);
	unsigned long indx = indx_offset == -EDOM ? 0 : regs_get_register(regs, indx_offset);
	unsigned long sum = base + (indx << X86_SIB_SCALE(insn->sib.value)) +
			    (long)insn->displacement.value;
	*eff_addr = insn->addr_bytes == 4 ? (long)(u32)sum : (long)sum;
	return 0;
}

/* Register, SIB or plain ModRM form for 32- and 64-bit addressing. */
int get_eff_addr_any(struct insn *insn, struct pt_regs *regs, int *regoff, long *eff_addr)
{
	if (X86_MODRM_MOD(insn->modrm.value) == 3)
		return get_eff_addr_reg(insn, regs, regoff, eff_addr);
	if (insn->sib.nbytes)
		return get_eff_addr_sib(insn, regs, regoff, eff_addr);
	return get_eff_addr_modrm(insn, regs, regoff, eff_addr);
}

constexpr unsigned long BAD_ADDR = -1UL;

unsigned long get_addr_ref_16(struct insn *insn, struct pt_regs *regs)
{
	int regoff;
	unsigned long base, limit;
	long eff;
	if (X86_MODRM_MOD(insn->modrm.value) == 3) {
		if (get_eff_addr_reg(insn, regs, &regoff, &eff))
			return BAD_ADDR;
	} else {
		short e16;
		if (get_eff_addr_modrm_16(insn, regs, &regoff, &e16))
			return BAD_ADDR;
		eff = e16;
	}
	if (get_seg_base_limit(insn, regs, regoff, &base, &limit))
		return BAD_ADDR;
	if ((unsigned long)(eff & 0xffff) > limit)
		return BAD_ADDR;
	return (unsigned long)(eff & 0xffff) + base;
}

unsigned long get_addr_ref_32(struct insn *insn, struct pt_regs *regs)
{
	int regoff;
	unsigned long base, limit;
	long eff;
	if (get_eff_addr_any(insn, regs, &regoff, &eff))
		return BAD_ADDR;
	if (get_seg_base_limit(insn, regs, regoff, &base, &limit))
		return BAD_ADDR;
	if (!user_64bit_mode(regs) && (unsigned long)eff > limit)
		return BAD_ADDR;
	return (unsigned long)(eff & 0xffffffff) + base;
}

unsigned long get_addr_ref_64(struct insn *insn, struct pt_regs *regs)
{
	int regoff;
	unsigned long base;
	long eff;
	if (get_eff_addr_any(insn, regs, &regoff, &eff))
		return BAD_ADDR;
	if (get_seg_base_limit(insn, regs, regoff, &base, nullptr))
		return BAD_ADDR;
	return (unsigned long)eff + base;
}

} // namespace

bool user_64bit_mode(struct pt_regs *regs)
{
	return regs->cs == __USER_CS;
}

unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx)
{
	int sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0)
		return -1UL;
	if (user_64bit_mode(regs)) {
		/* While the kernel runs, the user's GS base sits in the kernel GS base register. */
		if (seg_reg_idx == INAT_SEG_REG_FS)
			return rdmsrl(MSR_FS_BASE);
		if (seg_reg_idx == INAT_SEG_REG_GS)
			return rdmsrl(MSR_KERNEL_GS_BASE);
		return 0;
	}
	if (!(sel & ~3))
		return -1UL; /* null selector */
	struct desc_struct desc;
	if (!get_desc(&desc, (unsigned short)sel))
		return -1UL;
	return desc.base();
}

int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs)
{
	return get_reg_offset(insn, regs, REG_TYPE_RM);
}

int insn_get_code_seg_params(struct pt_regs *regs)
{
	int sel = get_segment_selector(regs, INAT_SEG_REG_CS);
	if (sel < 0)
		return sel;
	struct desc_struct desc;
	if (!get_desc(&desc, (unsigned short)sel))
		return -EINVAL;
	if (!(desc.type() & 8))
		return -EINVAL; /* a data segment cannot be the code segment */
	switch ((desc.l() << 1) | desc.d()) {
	case 0: return INSN_CODE_SEG_PARAMS(2, 2);
	case 1: return INSN_CODE_SEG_PARAMS(4, 4);
	case 2: return INSN_CODE_SEG_PARAMS(4, 8);
	default: return -EINVAL; /* L and D together are reserved */
	}
}

user_ptr<void> insn_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	if (!insn || !regs)
		return user_ptr<void>(-1UL);
	/* RIP-relative operands need the instruction's length, so decode it whole. */
	insn_get_length(insn);
	if (!insn->length || !insn->modrm.nbytes)
		return user_ptr<void>(-1UL);
	unsigned long addr;
	switch (insn->addr_bytes) {
	case 2: addr = get_addr_ref_16(insn, regs); break;
	case 4: addr = get_addr_ref_32(insn, regs); break;
	case 8: addr = get_addr_ref_64(insn, regs); break;
	default: addr = BAD_ADDR; break;
	}
	return user_ptr<void>(addr);
}
