/* Memory operand address evaluation for decoded instructions against a saved user register state. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <asm/insn.h>
#include <asm/ptrace.h>

/* Segment register indexes as resolved for an operand. */
#define INAT_SEG_REG_IGNORE  0
#define INAT_SEG_REG_DEFAULT 1
#define INAT_SEG_REG_CS      2
#define INAT_SEG_REG_SS      3
#define INAT_SEG_REG_DS      4
#define INAT_SEG_REG_ES      5
#define INAT_SEG_REG_FS      6
#define INAT_SEG_REG_GS      7

enum reg_type {
	REG_TYPE_RM = 0,
	REG_TYPE_INDEX,
	REG_TYPE_BASE,
};

/* Packed code-segment sizes: operand bytes in bits 0-3, address bytes in bits 4-7. */
#define INSN_CODE_SEG_OPND_SZ(params) ((params) & 0xf)
#define INSN_CODE_SEG_ADDR_SZ(params) (((params) >> 4) & 0xf)
#define INSN_CODE_SEG_PARAMS(oper_sz, addr_sz) ((oper_sz) | ((addr_sz) << 4))

/* Linear address of the memory operand, or the address -1 on any error. */
user_ptr<void> insn_get_addr_ref(struct insn *insn, struct pt_regs *regs);
int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs);
unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx);
int insn_get_code_seg_params(struct pt_regs *regs);

/* A saved context running 64-bit user code. */
bool user_64bit_mode(struct pt_regs *regs);
