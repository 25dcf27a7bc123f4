/*
 * The x86-64 BPF compiler. Each pass translates the whole program one instruction at a time
 * into a staging buffer, sizing jumps from the previous pass's instruction end offsets, until
 * the length stops changing; then the image is allocated and one more pass writes it. The
 * finished image is read-only and executable.
 *
 * Register mapping: R0 rax, R1 rdi, R2 rsi, R3 rdx, R4 rcx, R5 r8, R6 rbx, R7 r13, R8 r14,
 * R9 r15, R10 rbp (read-only frame pointer), AX r10, compiler scratch r11. R1-R5 sit in the
 * argument registers of the platform's calling convention, so helper calls are direct calls.
 */
#include <quarn/bpf.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <uapi/quarn/errno.h>

namespace {

constexpr int AUX_REG = BPF_REG_TMP_JIT; /* r11 */
constexpr int BPF_MAX_INSN_SIZE = 128;
constexpr int BPF_INSN_SAFETY = 64;
constexpr int PROLOGUE_SIZE = 20;
constexpr int MAX_PASSES = 20;

/* ModRM numbers of the mapped registers. */
constexpr u8 reg2hex[] = {
	0, /* R0: rax */
	7, /* R1: rdi */
	6, /* R2: rsi */
	2, /* R3: rdx */
	1, /* R4: rcx */
	0, /* R5: r8 */
	3, /* R6: rbx */
	5, /* R7: r13 */
	6, /* R8: r14 */
	7, /* R9: r15 */
	5, /* R10: rbp */
	2, /* AX: r10 */
	0, /* unused */
	3, /* compiler scratch: r11 */
};
static_assert(sizeof(reg2hex) == AUX_REG + 1, "one entry per register number");

/* Registers r8-r15 need a REX bit. */
bool is_ereg(u32 reg)
{
	return (1u << reg) & ((1u << BPF_REG_5) | (1u << BPF_REG_7) | (1u << BPF_REG_8) |
			      (1u << BPF_REG_9) | (1u << BPF_REG_AX) | (1u << AUX_REG));
}

/* Registers whose low byte is reachable only with a REX prefix (sil, dil, bpl) or extended. */
bool is_ereg_8l(u32 reg)
{
	return is_ereg(reg) || (1u << reg) & ((1u << BPF_REG_1) | (1u << BPF_REG_2) | (1u << BPF_REG_FP));
}

bool is_axreg(u32 reg)
{
	return reg == BPF_REG_0;
}

bool is_imm8(s64 v)
{
	return v <= 127 && v >= -128;
}

bool is_simm32(s64 v)
{
	return v == (s64)(s32)v;
}

bool is_uimm32(u64 v)
{
	return v == (u64)(u32)v;
}

/* REX.B for the r/m register. */
u8 add_1mod(u8 byte, u32 reg)
{
	return is_ereg(reg) ? byte | 1 : byte;
}

/* REX.B for r1 (r/m), REX.R for r2 (reg). */
u8 add_2mod(u8 byte, u32 r1, u32 r2)
{
	if (is_ereg(r1))
		byte |= 1;
	if (is_ereg(r2))
		byte |= 4;
	return byte;
}

u8 add_1reg(u8 byte, u32 dst_reg)
{
	return byte + reg2hex[dst_reg];
}

u8 add_2reg(u8 byte, u32 dst_reg, u32 src_reg)
{
	return byte + reg2hex[dst_reg] + (reg2hex[src_reg] << 3);
}

/* A byte emitter over the staging buffer. */
struct emitter {
	u8 *p;
	void b(u8 v) { *p++ = v; }
	void b2(u8 x, u8 y) { b(x); b(y); }
	void b3(u8 x, u8 y, u8 z) { b(x); b(y); b(z); }
	void bytes(u32 v, int n)
	{
		for (int i = 0; i < n; i++)
			b((u8)(v >> (8 * i)));
	}
	void off32(u32 v) { bytes(v, 4); }
};

struct jit_context {
	int cleanup_addr; /* offset of the shared epilogue */
};

struct x64_jit_data {
	struct bpf_binary_header *header;
	int *addrs;
	u8 *image;
	int proglen;
	struct jit_context ctx;
};

/* REX for a one-register operation: REX.W when 64-bit, REX.B when extended. */
void emit_rex1(emitter &e, bool is64, u32 reg)
{
	if (is64)
		e.b(add_1mod(0x48, reg));
	else if (is_ereg(reg))
		e.b(add_1mod(0x40, reg));
}

void emit_rex2(emitter &e, bool is64, u32 dst, u32 src)
{
	if (is64)
		e.b(add_2mod(0x48, dst, src));
	else if (is_ereg(dst) || is_ereg(src))
		e.b(add_2mod(0x40, dst, src));
}

} // namespace

void emit_mov_imm32(u8 **pprog, bool sign_propagate, u32 dst_reg, u32 imm32)
{
	emitter e{ *pprog };

	if (sign_propagate && (s32)imm32 < 0) {
		/* mov r64, imm32 sign-extends */
		e.b3(add_1mod(0x48, dst_reg), 0xC7, add_1reg(0xC0, dst_reg));
		e.off32(imm32);
	} else if (imm32 == 0) {
		/* xor r32, r32 */
		if (is_ereg(dst_reg))
			e.b(add_2mod(0x40, dst_reg, dst_reg));
		e.b2(0x31, add_2reg(0xC0, dst_reg, dst_reg));
	} else {
		/* mov r32, imm32 zero-extends */
		if (is_ereg(dst_reg))
			e.b(add_1mod(0x40, dst_reg));
		e.b(add_1reg(0xB8, dst_reg));
		e.off32(imm32);
	}
	*pprog = e.p;
}

static void emit_mov_imm64(u8 **pprog, u32 dst_reg, u32 imm32_hi, u32 imm32_lo)
{
	if (is_uimm32(((u64)imm32_hi << 32) | imm32_lo)) {
		emit_mov_imm32(pprog, false, dst_reg, imm32_lo);
		return;
	}
	emitter e{ *pprog };
	/* movabs r64, imm64 */
	e.b2(add_1mod(0x48, dst_reg), add_1reg(0xB8, dst_reg));
	e.off32(imm32_lo);
	e.off32(imm32_hi);
	*pprog = e.p;
}

void emit_mov_reg(u8 **pprog, bool is64, u32 dst_reg, u32 src_reg)
{
	emitter e{ *pprog };

	if (is64) {
		if (dst_reg == src_reg)
			return;
		e.b3(add_2mod(0x48, dst_reg, src_reg), 0x89, add_2reg(0xC0, dst_reg, src_reg));
	} else {
		/* Always emitted: it clears the upper half. */
		if (is_ereg(dst_reg) || is_ereg(src_reg))
			e.b(add_2mod(0x40, dst_reg, src_reg));
		e.b2(0x89, add_2reg(0xC0, dst_reg, src_reg));
	}
	*pprog = e.p;
}

void jit_fill_hole(void *area, unsigned int size)
{
	memset(area, 0xcc, size); /* int3 */
}

namespace {

void emit_mov64(emitter &e, u32 dst, u32 src)
{
	emit_mov_reg(&e.p, true, dst, src);
}

/* [ptr + off] with reg in the ModRM reg field. */
void emit_insn_suffix(emitter &e, u32 ptr_reg, u32 val_reg, int off)
{
	if (is_imm8(off)) {
		e.b2(add_2reg(0x40, ptr_reg, val_reg), (u8)off);
	} else {
		e.b(add_2reg(0x80, ptr_reg, val_reg));
		e.off32((u32)off);
	}
}

void emit_prologue(emitter &e, u32 stack_depth, bool ebpf_from_cbpf)
{
	e.b(0x55);             /* push rbp */
	e.b3(0x48, 0x89, 0xE5); /* mov rbp, rsp */
	e.b3(0x48, 0x81, 0xEC); /* sub rsp, stack */
	e.off32(round_up(stack_depth, 8u));
	e.b(0x53);             /* push rbx */
	e.b2(0x41, 0x55);      /* push r13 */
	e.b2(0x41, 0x56);      /* push r14 */
	e.b2(0x41, 0x57);      /* push r15 */
	if (!ebpf_from_cbpf)
		e.b2(0x6A, 0x00); /* push 0: the tail-call counter slot */
}

void emit_epilogue(emitter &e, bool ebpf_from_cbpf)
{
	if (!ebpf_from_cbpf)
		e.b(0x5B);    /* pop the tail-call counter slot */
	e.b2(0x41, 0x5F); /* pop r15 */
	e.b2(0x41, 0x5E); /* pop r14 */
	e.b2(0x41, 0x5D); /* pop r13 */
	e.b(0x5B);        /* pop rbx */
	e.b(0xC9);        /* leave */
	e.b(0xC3);        /* ret */
}

void emit_jmp(emitter &e, s64 jmp_offset)
{
	if (is_imm8(jmp_offset)) {
		e.b2(0xEB, (u8)jmp_offset);
	} else {
		e.b(0xE9);
		e.off32((u32)jmp_offset);
	}
}

int do_jit(struct bpf_prog *bpf_prog, int *addrs, u8 *image, int oldproglen, struct jit_context *ctx)
{
	struct bpf_insn *insn = bpf_prog->insnsi;
	int insn_cnt = bpf_prog->len;
	bool ebpf_from_cbpf = bpf_prog->type == BPF_PROG_TYPE_UNSPEC;
	bool seen_exit = false;
	u8 temp[BPF_MAX_INSN_SIZE + BPF_INSN_SAFETY];
	int proglen = 0;

	emitter e{ temp };
	emit_prologue(e, bpf_prog->aux->stack_depth, ebpf_from_cbpf);
	int ilen = e.p - temp;
	if (image)
		memcpy(image, temp, ilen);
	addrs[0] = proglen = ilen;

	for (int i = 1; i <= insn_cnt; i++, insn++) {
		const s32 imm32 = insn->imm;
		u32 dst_reg = insn->dst_reg;
		u32 src_reg = insn->src_reg;
		const u8 cls = BPF_CLASS(insn->code);
		const bool is64 = cls == BPF_ALU64 || cls == BPF_JMP;
		u8 b2 = 0, b3 = 0, jmp_cond;
		s64 jmp_offset;

		e.p = temp;
		switch (insn->code) {
		/* ALU with a register source */
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU64 | BPF_ADD | BPF_X:
		case BPF_ALU64 | BPF_SUB | BPF_X:
		case BPF_ALU64 | BPF_AND | BPF_X:
		case BPF_ALU64 | BPF_OR | BPF_X:
		case BPF_ALU64 | BPF_XOR | BPF_X:
			switch (BPF_OP(insn->code)) {
			case BPF_ADD: b2 = 0x01; break;
			case BPF_SUB: b2 = 0x29; break;
			case BPF_AND: b2 = 0x21; break;
			case BPF_OR: b2 = 0x09; break;
			case BPF_XOR: b2 = 0x31; break;
			}
			emit_rex2(e, is64, dst_reg, src_reg);
			e.b2(b2, add_2reg(0xC0, dst_reg, src_reg));
			break;

		case BPF_ALU64 | BPF_MOV | BPF_X:
		case BPF_ALU | BPF_MOV | BPF_X:
			emit_mov_reg(&e.p, is64, dst_reg, src_reg);
			break;

		case BPF_ALU | BPF_NEG:
		case BPF_ALU64 | BPF_NEG:
			emit_rex1(e, is64, dst_reg);
			e.b2(0xF7, add_1reg(0xD8, dst_reg));
			break;

		/* ALU with an immediate */
		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU64 | BPF_ADD | BPF_K:
		case BPF_ALU64 | BPF_SUB | BPF_K:
		case BPF_ALU64 | BPF_AND | BPF_K:
		case BPF_ALU64 | BPF_OR | BPF_K:
		case BPF_ALU64 | BPF_XOR | BPF_K:
			emit_rex1(e, is64, dst_reg);
			switch (BPF_OP(insn->code)) {
			case BPF_ADD: b3 = 0xC0; b2 = 0x05; break;
			case BPF_SUB: b3 = 0xE8; b2 = 0x2D; break;
			case BPF_AND: b3 = 0xE0; b2 = 0x25; break;
			case BPF_OR: b3 = 0xC8; b2 = 0x0D; break;
			case BPF_XOR: b3 = 0xF0; b2 = 0x35; break;
			}
			if (is_imm8(imm32)) {
				e.b3(0x83, add_1reg(b3, dst_reg), (u8)imm32);
			} else if (is_axreg(dst_reg)) {
				e.b(b2);
				e.off32(imm32);
			} else {
				e.b2(0x81, add_1reg(b3, dst_reg));
				e.off32(imm32);
			}
			break;

		case BPF_ALU64 | BPF_MOV | BPF_K:
		case BPF_ALU | BPF_MOV | BPF_K:
			emit_mov_imm32(&e.p, is64, dst_reg, imm32);
			break;

		case BPF_LD | BPF_IMM | BPF_DW:
			if (i >= insn_cnt)
				return -EINVAL;
			emit_mov_imm64(&e.p, dst_reg, insn[1].imm, insn[0].imm);
			insn++;
			i++;
			break;

		/* dst = dst / src and dst = dst % src, unsigned */
		case BPF_ALU | BPF_MOD | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_MOD | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU64 | BPF_MOD | BPF_X:
		case BPF_ALU64 | BPF_DIV | BPF_X:
		case BPF_ALU64 | BPF_MOD | BPF_K:
		case BPF_ALU64 | BPF_DIV | BPF_K:
			e.b2(0x50, 0x52); /* push rax; push rdx */
			if (BPF_SRC(insn->code) == BPF_X) {
				emit_mov64(e, AUX_REG, src_reg);
			} else {
				e.b3(0x49, 0xC7, 0xC3); /* mov r11, imm32 */
				e.off32(imm32);
			}
			emit_mov64(e, BPF_REG_0, dst_reg);
			e.b2(0x31, 0xD2); /* xor edx, edx */
			if (is64)
				e.b3(0x49, 0xF7, 0xF3); /* div r11 */
			else
				e.b3(0x41, 0xF7, 0xF3); /* div r11d */
			if (BPF_OP(insn->code) == BPF_MOD)
				e.b3(0x49, 0x89, 0xD3); /* mov r11, rdx */
			else
				e.b3(0x49, 0x89, 0xC3); /* mov r11, rax */
			e.b2(0x5A, 0x58); /* pop rdx; pop rax */
			emit_mov64(e, dst_reg, AUX_REG);
			break;

		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU64 | BPF_MUL | BPF_K:
		case BPF_ALU64 | BPF_MUL | BPF_X:
			if (dst_reg != BPF_REG_0)
				e.b(0x50); /* push rax */
			if (dst_reg != BPF_REG_3)
				e.b(0x52); /* push rdx */
			emit_mov64(e, AUX_REG, dst_reg);
			if (BPF_SRC(insn->code) == BPF_X)
				emit_mov_reg(&e.p, is64, BPF_REG_0, src_reg);
			else
				emit_mov_imm32(&e.p, is64, BPF_REG_0, imm32);
			if (is64)
				e.b3(0x49, 0xF7, 0xE3); /* mul r11 */
			else
				e.b3(0x41, 0xF7, 0xE3); /* mul r11d */
			if (dst_reg != BPF_REG_3)
				e.b(0x5A); /* pop rdx */
			if (dst_reg != BPF_REG_0) {
				emit_mov64(e, dst_reg, BPF_REG_0);
				e.b(0x58); /* pop rax */
			}
			break;

		/* Shifts by an immediate */
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_ARSH | BPF_K:
		case BPF_ALU64 | BPF_LSH | BPF_K:
		case BPF_ALU64 | BPF_RSH | BPF_K:
		case BPF_ALU64 | BPF_ARSH | BPF_K:
			emit_rex1(e, is64, dst_reg);
			switch (BPF_OP(insn->code)) {
			case BPF_LSH: b3 = 0xE0; break;
			case BPF_RSH: b3 = 0xE8; break;
			case BPF_ARSH: b3 = 0xF8; break;
			}
			if (imm32 == 1)
				e.b2(0xD1, add_1reg(b3, dst_reg));
			else
				e.b3(0xC1, add_1reg(b3, dst_reg), (u8)imm32);
			break;

		/* Shifts by a register: x86 counts only in cl */
		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_ARSH | BPF_X:
		case BPF_ALU64 | BPF_LSH | BPF_X:
		case BPF_ALU64 | BPF_RSH | BPF_X:
		case BPF_ALU64 | BPF_ARSH | BPF_X:
			if (dst_reg == BPF_REG_4) {
				emit_mov64(e, AUX_REG, dst_reg); /* mov r11, rcx */
				dst_reg = AUX_REG;
			}
			if (src_reg != BPF_REG_4) {
				e.b(0x51); /* push rcx */
				emit_mov64(e, BPF_REG_4, src_reg);
			}
			emit_rex1(e, is64, dst_reg);
			switch (BPF_OP(insn->code)) {
			case BPF_LSH: b3 = 0xE0; break;
			case BPF_RSH: b3 = 0xE8; break;
			case BPF_ARSH: b3 = 0xF8; break;
			}
			e.b2(0xD3, add_1reg(b3, dst_reg));
			if (src_reg != BPF_REG_4)
				e.b(0x59); /* pop rcx */
			if (insn->dst_reg == BPF_REG_4)
				emit_mov64(e, insn->dst_reg, AUX_REG); /* mov rcx, r11 */
			break;

		case BPF_ALU | BPF_END | BPF_TO_BE:
			switch (imm32) {
			case 16:
				/* ror r16, 8, then clear the upper bits */
				e.b(0x66);
				if (is_ereg(dst_reg))
					e.b(0x41);
				e.b3(0xC1, add_1reg(0xC8, dst_reg), 8);
				if (is_ereg(dst_reg))
					e.b3(0x45, 0x0F, 0xB7);
				else
					e.b2(0x0F, 0xB7);
				e.b(add_2reg(0xC0, dst_reg, dst_reg));
				break;
			case 32:
				if (is_ereg(dst_reg))
					e.b2(0x41, 0x0F);
				else
					e.b(0x0F);
				e.b(add_1reg(0xC8, dst_reg)); /* bswap r32 */
				break;
			case 64:
				e.b3(add_1mod(0x48, dst_reg), 0x0F, add_1reg(0xC8, dst_reg));
				break;
			default:
				return -EINVAL;
			}
			break;

		case BPF_ALU | BPF_END | BPF_TO_LE:
			switch (imm32) {
			case 16:
				/* movzx r32, r16 */
				if (is_ereg(dst_reg))
					e.b3(0x45, 0x0F, 0xB7);
				else
					e.b2(0x0F, 0xB7);
				e.b(add_2reg(0xC0, dst_reg, dst_reg));
				break;
			case 32:
				/* mov r32, r32 clears the upper half */
				if (is_ereg(dst_reg))
					e.b(0x45);
				e.b2(0x89, add_2reg(0xC0, dst_reg, dst_reg));
				break;
			case 64:
				break;
			default:
				return -EINVAL;
			}
			break;

		case BPF_ST | BPF_NOSPEC:
			e.b3(0x0F, 0xAE, 0xE8); /* lfence */
			break;

		/* *(size *)(dst + off) = imm */
		case BPF_ST | BPF_MEM | BPF_B:
		case BPF_ST | BPF_MEM | BPF_H:
		case BPF_ST | BPF_MEM | BPF_W:
		case BPF_ST | BPF_MEM | BPF_DW: {
			int nbytes = 4;
			switch (BPF_SIZE(insn->code)) {
			case BPF_B:
				if (is_ereg(dst_reg))
					e.b2(0x41, 0xC6);
				else
					e.b(0xC6);
				nbytes = 1;
				break;
			case BPF_H:
				if (is_ereg(dst_reg))
					e.b3(0x66, 0x41, 0xC7);
				else
					e.b2(0x66, 0xC7);
				nbytes = 2;
				break;
			case BPF_W:
				if (is_ereg(dst_reg))
					e.b2(0x41, 0xC7);
				else
					e.b(0xC7);
				break;
			case BPF_DW:
				e.b2(add_1mod(0x48, dst_reg), 0xC7);
				break;
			}
			if (is_imm8(insn->off)) {
				e.b2(add_1reg(0x40, dst_reg), (u8)insn->off);
			} else {
				e.b(add_1reg(0x80, dst_reg));
				e.off32((u32)insn->off);
			}
			e.bytes((u32)imm32, nbytes);
			break;
		}

		/* *(size *)(dst + off) = src */
		case BPF_STX | BPF_MEM | BPF_B:
		case BPF_STX | BPF_MEM | BPF_H:
		case BPF_STX | BPF_MEM | BPF_W:
		case BPF_STX | BPF_MEM | BPF_DW:
			switch (BPF_SIZE(insn->code)) {
			case BPF_B:
				if (is_ereg(dst_reg) || is_ereg_8l(src_reg))
					e.b2(add_2mod(0x40, dst_reg, src_reg), 0x88);
				else
					e.b(0x88);
				break;
			case BPF_H:
				if (is_ereg(dst_reg) || is_ereg(src_reg))
					e.b3(0x66, add_2mod(0x40, dst_reg, src_reg), 0x89);
				else
					e.b2(0x66, 0x89);
				break;
			case BPF_W:
				if (is_ereg(dst_reg) || is_ereg(src_reg))
					e.b2(add_2mod(0x40, dst_reg, src_reg), 0x89);
				else
					e.b(0x89);
				break;
			case BPF_DW:
				e.b2(add_2mod(0x48, dst_reg, src_reg), 0x89);
				break;
			}
			emit_insn_suffix(e, dst_reg, src_reg, insn->off);
			break;

		/* dst = *(size *)(src + off), zero-extended */
		case BPF_LDX | BPF_MEM | BPF_B:
		case BPF_LDX | BPF_MEM | BPF_H:
		case BPF_LDX | BPF_MEM | BPF_W:
		case BPF_LDX | BPF_MEM | BPF_DW:
			switch (BPF_SIZE(insn->code)) {
			case BPF_B:
				e.b3(add_2mod(0x48, src_reg, dst_reg), 0x0F, 0xB6);
				break;
			case BPF_H:
				e.b3(add_2mod(0x48, src_reg, dst_reg), 0x0F, 0xB7);
				break;
			case BPF_W:
				if (is_ereg(dst_reg) || is_ereg(src_reg))
					e.b2(add_2mod(0x40, src_reg, dst_reg), 0x8B);
				else
					e.b(0x8B);
				break;
			case BPF_DW:
				e.b2(add_2mod(0x48, src_reg, dst_reg), 0x8B);
				break;
			}
			emit_insn_suffix(e, src_reg, dst_reg, insn->off);
			break;

		/* lock *(size *)(dst + off) += src */
		case BPF_STX | BPF_XADD | BPF_W:
		case BPF_STX | BPF_XADD | BPF_DW:
			e.b(0xF0);
			if (BPF_SIZE(insn->code) == BPF_DW)
				e.b(add_2mod(0x48, dst_reg, src_reg));
			else if (is_ereg(dst_reg) || is_ereg(src_reg))
				e.b(add_2mod(0x40, dst_reg, src_reg));
			e.b(0x01);
			emit_insn_suffix(e, dst_reg, src_reg, insn->off);
			break;

		case BPF_JMP | BPF_CALL: {
			u8 *func = (u8 *)__bpf_call_base + imm32;
			jmp_offset = (s64)((unsigned long)func - ((unsigned long)image + addrs[i]));
			if (!imm32 || !is_simm32(jmp_offset)) {
				pr_err("unsupported BPF func %d addr %p image %p\n", imm32, func, image);
				return -EINVAL;
			}
			e.b(0xE8);
			e.off32((u32)jmp_offset);
			break;
		}

		/* Conditional jumps */
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JNE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JLT | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JLE | BPF_X:
		case BPF_JMP | BPF_JSGT | BPF_X:
		case BPF_JMP | BPF_JSLT | BPF_X:
		case BPF_JMP | BPF_JSGE | BPF_X:
		case BPF_JMP | BPF_JSLE | BPF_X:
		case BPF_JMP32 | BPF_JEQ | BPF_X:
		case BPF_JMP32 | BPF_JNE | BPF_X:
		case BPF_JMP32 | BPF_JGT | BPF_X:
		case BPF_JMP32 | BPF_JLT | BPF_X:
		case BPF_JMP32 | BPF_JGE | BPF_X:
		case BPF_JMP32 | BPF_JLE | BPF_X:
		case BPF_JMP32 | BPF_JSGT | BPF_X:
		case BPF_JMP32 | BPF_JSLT | BPF_X:
		case BPF_JMP32 | BPF_JSGE | BPF_X:
		case BPF_JMP32 | BPF_JSLE | BPF_X:
			/* cmp dst, src */
			emit_rex2(e, is64, dst_reg, src_reg);
			e.b2(0x39, add_2reg(0xC0, dst_reg, src_reg));
			goto emit_cond_jmp;

		case BPF_JMP | BPF_JSET | BPF_X:
		case BPF_JMP32 | BPF_JSET | BPF_X:
			/* test dst, src */
			emit_rex2(e, is64, dst_reg, src_reg);
			e.b2(0x85, add_2reg(0xC0, dst_reg, src_reg));
			goto emit_cond_jmp;

		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP32 | BPF_JSET | BPF_K:
			/* test dst, imm32 */
			emit_rex1(e, is64, dst_reg);
			e.b2(0xF7, add_1reg(0xC0, dst_reg));
			e.off32(imm32);
			goto emit_cond_jmp;

		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JNE | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JLT | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JLE | BPF_K:
		case BPF_JMP | BPF_JSGT | BPF_K:
		case BPF_JMP | BPF_JSLT | BPF_K:
		case BPF_JMP | BPF_JSGE | BPF_K:
		case BPF_JMP | BPF_JSLE | BPF_K:
		case BPF_JMP32 | BPF_JEQ | BPF_K:
		case BPF_JMP32 | BPF_JNE | BPF_K:
		case BPF_JMP32 | BPF_JGT | BPF_K:
		case BPF_JMP32 | BPF_JLT | BPF_K:
		case BPF_JMP32 | BPF_JGE | BPF_K:
		case BPF_JMP32 | BPF_JLE | BPF_K:
		case BPF_JMP32 | BPF_JSGT | BPF_K:
		case BPF_JMP32 | BPF_JSLT | BPF_K:
		case BPF_JMP32 | BPF_JSGE | BPF_K:
		case BPF_JMP32 | BPF_JSLE | BPF_K:
			/* cmp dst, imm */
			emit_rex1(e, is64, dst_reg);
			if (is_imm8(imm32)) {
				e.b3(0x83, add_1reg(0xF8, dst_reg), (u8)imm32);
			} else {
				e.b2(0x81, add_1reg(0xF8, dst_reg));
				e.off32(imm32);
			}

emit_cond_jmp:
			switch (BPF_OP(insn->code)) {
			case BPF_JEQ: jmp_cond = 0x74; break;        /* je */
			case BPF_JSET:
			case BPF_JNE: jmp_cond = 0x75; break;        /* jne */
			case BPF_JGT: jmp_cond = 0x77; break;        /* ja */
			case BPF_JLT: jmp_cond = 0x72; break;        /* jb */
			case BPF_JGE: jmp_cond = 0x73; break;        /* jae */
			case BPF_JLE: jmp_cond = 0x76; break;        /* jbe */
			case BPF_JSGT: jmp_cond = 0x7F; break;       /* jg */
			case BPF_JSLT: jmp_cond = 0x7C; break;       /* jl */
			case BPF_JSGE: jmp_cond = 0x7D; break;       /* jge */
			case BPF_JSLE: jmp_cond = 0x7E; break;       /* jle */
			default: return -EFAULT;
			}
			if (i + insn->off < 0 || i + insn->off > insn_cnt)
				return -EINVAL;
			jmp_offset = addrs[i + insn->off] - addrs[i];
			if (is_imm8(jmp_offset)) {
				e.b2(jmp_cond, (u8)jmp_offset);
			} else if (is_simm32(jmp_offset)) {
				e.b2(0x0F, jmp_cond + 0x10);
				e.off32((u32)jmp_offset);
			} else {
				pr_err("cond_jmp gen bug %llx\n", (unsigned long long)jmp_offset);
				return -EFAULT;
			}
			break;

		case BPF_JMP | BPF_JA:
			if (insn->off == -1) {
				/* A jump to itself: the next instruction's offset is unknown. */
				jmp_offset = -2;
			} else {
				if (i + insn->off < 0 || i + insn->off > insn_cnt)
					return -EINVAL;
				jmp_offset = addrs[i + insn->off] - addrs[i];
			}
			if (!jmp_offset)
				break; /* a jump to the next instruction */
			emit_jmp(e, jmp_offset);
			break;

		case BPF_JMP | BPF_EXIT:
			if (seen_exit) {
				emit_jmp(e, ctx->cleanup_addr - addrs[i]);
				break;
			}
			seen_exit = true;
			ctx->cleanup_addr = proglen;
			emit_epilogue(e, ebpf_from_cbpf);
			break;

		default:
			pr_err("bpf_jit: unknown opcode %02x\n", insn->code);
			return -EINVAL;
		}

		ilen = e.p - temp;
		if (ilen > BPF_MAX_INSN_SIZE) {
			pr_err("bpf_jit: fatal insn size error\n");
			return -EFAULT;
		}
		if (image) {
			if (proglen + ilen > oldproglen || proglen + ilen != addrs[i]) {
				pr_err("bpf_jit: fatal error\n");
				return -EFAULT;
			}
			memcpy(image + proglen, temp, ilen);
		}
		proglen += ilen;
		addrs[i] = proglen;
	}
	return proglen;
}

} // namespace

struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog)
{
	struct bpf_binary_header *header = nullptr;
	struct bpf_prog *tmp, *orig_prog = prog;
	struct x64_jit_data *jit_data;
	int proglen, oldproglen = 0;
	struct jit_context ctx = {};
	bool tmp_blinded = false;
	bool extra_pass = false;
	u8 *image = nullptr;
	int *addrs;
	int pass;

	if (!prog->jit_requested)
		return orig_prog;

	tmp = bpf_jit_blind_constants(prog);
	/* On a blinding error the unblinded program is returned, not compiled. */
	if (IS_ERR(tmp))
		return orig_prog;
	if (tmp != prog) {
		tmp_blinded = true;
		prog = tmp;
	}

	jit_data = (struct x64_jit_data *)prog->aux->jit_data;
	if (!jit_data) {
		jit_data = (struct x64_jit_data *)kzalloc(sizeof(*jit_data), GFP_KERNEL);
		if (!jit_data) {
			prog = orig_prog;
			goto out;
		}
		prog->aux->jit_data = jit_data;
	}
	addrs = jit_data->addrs;
	if (addrs) {
		ctx = jit_data->ctx;
		oldproglen = jit_data->proglen;
		image = jit_data->image;
		header = jit_data->header;
		extra_pass = true;
		goto skip_init_addrs;
	}
	addrs = (int *)kmalloc_array(prog->len + 1, sizeof(*addrs), GFP_KERNEL);
	if (!addrs) {
		prog = orig_prog;
		goto out_addrs;
	}

	/* First estimate: every instruction takes 64 bytes. */
	for (proglen = 0, pass = 0; pass <= (int)prog->len; pass++) {
		proglen += 64;
		addrs[pass] = proglen;
	}
	ctx.cleanup_addr = proglen;

skip_init_addrs:
	/*
	 * Jumps shrink from the estimate pass by pass; when the length stops changing the image
	 * is allocated and one more pass writes it.
	 */
	for (pass = 0; pass < MAX_PASSES || image; pass++) {
		proglen = do_jit(prog, addrs, image, oldproglen, &ctx);
		if (proglen <= 0) {
out_image:
			image = nullptr;
			if (header)
				bpf_jit_binary_free(header);
			prog = orig_prog;
			goto out_addrs;
		}
		if (image) {
			if (proglen != oldproglen) {
				pr_err("bpf_jit: proglen=%d != oldproglen=%d\n", proglen, oldproglen);
				goto out_image;
			}
			break;
		}
		if (proglen == oldproglen) {
			header = bpf_jit_binary_alloc(proglen, &image, 1, jit_fill_hole);
			if (!header) {
				prog = orig_prog;
				goto out_addrs;
			}
		}
		oldproglen = proglen;
		cond_resched();
	}
	if (!image) {
		/* No convergence within the pass limit. */
		prog = orig_prog;
		goto out_addrs;
	}

	if (!prog->is_func || extra_pass) {
		bpf_jit_binary_lock_ro(header);
	} else {
		jit_data->addrs = addrs;
		jit_data->ctx = ctx;
		jit_data->proglen = proglen;
		jit_data->image = image;
		jit_data->header = header;
	}
	prog->bpf_func = (unsigned int (*)(const void *, const struct bpf_insn *))(void *)image;
	prog->jited = 1;
	prog->jited_len = proglen;

	if (!prog->is_func || extra_pass) {
		bpf_prog_fill_jited_linfo(prog, (const u32 *)addrs + 1);
out_addrs:
		kfree(addrs);
		kfree(jit_data);
		prog->aux->jit_data = nullptr;
	}
out:
	if (tmp_blinded)
		bpf_jit_prog_release_other(prog, prog == orig_prog ? tmp : orig_prog);
	return prog;
}
