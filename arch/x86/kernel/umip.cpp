/*
 * Emulation of the instructions that user-mode instruction prevention makes fault.
 *
 * With CR4.UMIP set, SGDT, SIDT, SMSW, SLDT and STR raise #GP in user mode. Old programs still
 * use the first three, so the general-protection handler lets us decode the instruction and
 * hand back fixed, harmless values (no kernel address leaks). SLDT and STR are only reported:
 * the task gets its SIGSEGV as before.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <asm/umip.h>
#include <asm/insn.h>
#include <asm/insn-eval.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/paravirt_types.h>
#include <asm/traps.h>
#include "traps_hooks.h"

enum umip_insn : int {
	UMIP_INST_SGDT = 0,
	UMIP_INST_SIDT = 1,
	UMIP_INST_SMSW = 2,
	UMIP_INST_SLDT = 3,
	UMIP_INST_STR = 4,
};

static const char *const umip_insns[] = { "SGDT", "SIDT", "SMSW", "SLDT", "STR" };

static constexpr unsigned long UMIP_DUMMY_GDT_BASE = 0xfffffffffffe0000UL;
static constexpr unsigned long UMIP_DUMMY_IDT_BASE = 0xffffffffffff0000UL;
/* CR0 with PE, MP, ET, NE, WP, AM and PG: what a protected-mode kernel plausibly runs with. */
static constexpr unsigned long UMIP_DUMMY_MSW = 0x80050033UL;
static constexpr int UMIP_GDT_IDT_BASE_SIZE_64BIT = 8;
static constexpr int UMIP_GDT_IDT_BASE_SIZE_32BIT = 4;
static constexpr int UMIP_GDT_IDT_LIMIT_SIZE = 2;
static constexpr int UMIP_MAX_RESULT = UMIP_GDT_IDT_LIMIT_SIZE + UMIP_GDT_IDT_BASE_SIZE_64BIT;

static constexpr int SEGV_MAPERR_CODE = 1;
static constexpr unsigned long X86_PF_WRITE_USER = 6;
static constexpr unsigned long X86_TRAP_PF_NR = 14;

/* One limit for every UMIP message: five per two minutes (HZ 250). */
static DEFINE_RATELIMIT_STATE(umip_ratelimit, 30000, 5);

static __printf(3, 4) void umip_printk(const struct pt_regs *regs, const char *log_level,
				       const char *fmt, ...)
{
	if (!__ratelimit(&umip_ratelimit))
		return;

	struct task_struct *tsk = current;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = { fmt, &args };
	printk("%sumip: %s[%d] ip:%lx sp:%lx: %pV", log_level, tsk->comm, task_pid_nr(tsk), regs->ip,
	       regs->sp, &vaf);
	va_end(args);
}

#define umip_pr_warn(regs, fmt, ...) umip_printk(regs, KERN_WARNING, fmt, ##__VA_ARGS__)
#define umip_pr_err(regs, fmt, ...) umip_printk(regs, KERN_ERR, fmt, ##__VA_ARGS__)

/* Which of the five instructions @insn is, or -EINVAL. */
static int identify_insn(struct insn *insn)
{
	insn_get_modrm(insn);
	if (!insn->modrm.nbytes)
		return -EINVAL;
	if (insn->opcode.bytes[0] != 0x0f)
		return -EINVAL;

	unsigned int reg = X86_MODRM_REG(insn->modrm.value);
	if (insn->opcode.bytes[1] == 0x01) {
		switch (reg) {
		case 0:
			return UMIP_INST_SGDT;
		case 1:
			return UMIP_INST_SIDT;
		case 4:
			return UMIP_INST_SMSW;
		default:
			return -EINVAL;
		}
	}
	if (insn->opcode.bytes[1] == 0x00) {
		if (reg == 0)
			return UMIP_INST_SLDT;
		if (reg == 1)
			return UMIP_INST_STR;
	}
	return -EINVAL;
}

/*
 * The emulated result of @umip_inst into @data; its length into @data_size. SGDT/SIDT store a
 * two-byte limit and a base of 8 bytes (64-bit code) or 4; SMSW to memory stores 2 bytes and to a
 * register at most the operand size.
 */
static int emulate_umip_insn(struct insn *insn, int umip_inst, unsigned char *data, int *data_size,
			     bool x86_64)
{
	if (!data || !data_size || !insn)
		return -EINVAL;

	if (umip_inst == UMIP_INST_SGDT || umip_inst == UMIP_INST_SIDT) {
		/* A register operand is invalid for these two: #UD on real hardware. */
		if (X86_MODRM_MOD(insn->modrm.value) == 3)
			return -EINVAL;

		unsigned long dummy_base = umip_inst == UMIP_INST_SGDT ? UMIP_DUMMY_GDT_BASE
								       : UMIP_DUMMY_IDT_BASE;
		u16 dummy_limit = 0;
		int base_size = x86_64 ? UMIP_GDT_IDT_BASE_SIZE_64BIT : UMIP_GDT_IDT_BASE_SIZE_32BIT;

		memcpy(data, &dummy_limit, UMIP_GDT_IDT_LIMIT_SIZE);
		memcpy(data + UMIP_GDT_IDT_LIMIT_SIZE, &dummy_base, base_size);
		*data_size = UMIP_GDT_IDT_LIMIT_SIZE + base_size;
	} else if (umip_inst == UMIP_INST_SMSW) {
		unsigned long dummy_value = UMIP_DUMMY_MSW;
		if (X86_MODRM_MOD(insn->modrm.value) == 3)
			*data_size = insn->opnd_bytes;
		else
			*data_size = 2;
		if (*data_size > (int)sizeof(dummy_value))
			*data_size = sizeof(dummy_value);
		memcpy(data, &dummy_value, *data_size);
	} else {
		return -EINVAL;
	}
	return 0;
}

/* The emulated store faulted: deliver what a page fault on that address would have. */
static void force_sig_info_umip_fault(user_ptr<void> addr, struct pt_regs *regs)
{
	struct task_struct *tsk = current;

	tsk->thread.cr2 = addr.addr();
	tsk->thread.error_code = X86_PF_WRITE_USER;
	tsk->thread.trap_nr = X86_TRAP_PF_NR;

	force_sig_fault(SIGSEGV_NR, SEGV_MAPERR_CODE, (void *)addr.addr());

	if (!(show_unhandled_signals && unhandled_signal(tsk, SIGSEGV_NR)))
		return;
	umip_pr_err(regs, "segfault in emulation. error%x\n", (unsigned int)X86_PF_WRITE_USER);
}

bool fixup_umip_exception(struct pt_regs *regs)
{
	if (!regs)
		return false;

	/* 64-bit code has a flat code segment; otherwise its base comes from the descriptor. */
	bool x86_64 = regs->cs == __USER_CS || (pv_info.extra_user_64bit_cs &&
						regs->cs == pv_info.extra_user_64bit_cs);
	unsigned long seg_base = x86_64 ? 0 : insn_get_seg_base(regs, INAT_SEG_REG_CS);
	if (seg_base == (unsigned long)-1L)
		return false;

	unsigned char buf[MAX_INSN_SIZE];
	unsigned long not_copied =
		copy_from_user(buf, user_ptr<const void>(seg_base + regs->ip), sizeof(buf));
	int nr_copied = (int)(sizeof(buf) - not_copied);
	/* Even one byte may be enough to tell: the decoder checks the length below. */
	if (!nr_copied)
		return false;

	struct insn insn;
	insn_init(&insn, buf, nr_copied, x86_64);

	int seg_defs = insn_get_code_seg_params(regs);
	if (seg_defs == -EINVAL)
		return false;
	insn.addr_bytes = INSN_CODE_SEG_ADDR_SZ(seg_defs);
	insn.opnd_bytes = INSN_CODE_SEG_OPND_SZ(seg_defs);

	insn_get_length(&insn);
	if (!insn.length || nr_copied < insn.length)
		return false;

	int umip_inst = identify_insn(&insn);
	if (umip_inst < 0)
		return false;

	umip_pr_warn(regs, "%s instruction cannot be used by applications.\n", umip_insns[umip_inst]);

	/* SLDT and STR are not emulated. */
	if (umip_inst == UMIP_INST_SLDT || umip_inst == UMIP_INST_STR)
		return false;

	umip_pr_warn(regs, "For now, expensive software emulation returns the result.\n");

	unsigned char dummy_data[UMIP_MAX_RESULT];
	int dummy_data_size = 0;
	if (emulate_umip_insn(&insn, umip_inst, dummy_data, &dummy_data_size, x86_64))
		return false;

	if (X86_MODRM_MOD(insn.modrm.value) == 3) {
		/* Only SMSW gets here: the result goes to the register in the frame. */
		int reg_offset = insn_get_modrm_rm_off(&insn, regs);
		if (reg_offset < 0)
			return false;
		unsigned long *reg_addr = (unsigned long *)((unsigned long)regs + reg_offset);
		memcpy(reg_addr, dummy_data, dummy_data_size);
	} else {
		user_ptr<void> uaddr = insn_get_addr_ref(&insn, regs);
		if (uaddr.addr() == (unsigned long)-1L)
			return false;
		if (copy_to_user(uaddr, dummy_data, dummy_data_size)) {
			force_sig_info_umip_fault(uaddr, regs);
			return true;
		}
	}

	regs->ip += insn.length;
	return true;
}
