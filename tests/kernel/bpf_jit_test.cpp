/*
 * The x86-64 BPF compiler and what surrounds it: every ALU operation and jump form run on real
 * values, loads and stores of each size, calls, encodings the rest of the system relies on, the
 * image's page permissions, constant blinding, refused programs, image memory and symbols.
 */
#include "bpf_test_util.h"
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/err.h>
#include <quarn/preempt.h>
#include <asm/pgtable.h>

#define LD64(reg, v) BPF_LD_IMM64_LO(reg, 0, (u64)(v)), BPF_LD_IMM64_HI((u64)(v))

/* Compile and run once; false (with a failure line) if the program was refused. */
static bool run_prog(struct ktest *t, const struct bpf_insn *insns, u32 len, u32 stack, void *ctx,
		     u32 *ret, const char *what)
{
	int err;
	struct bpf_prog *fp = bpf_test_jit(insns, len, stack, &err);
	if (!fp) {
		ktest_fail(t, __FILE__, __LINE__, "%s: refused with %d", what, err);
		return false;
	}
	*ret = bpf_prog_run(fp, ctx);
	bpf_prog_free(fp);
	return true;
}

struct alu_case {
	const char *what;
	struct bpf_insn op;
	u8 dreg;
	u64 dval;
	u8 sreg;
	u64 sval;
	u64 want;
};

#define A64X(o, d, s) BPF_ALU64_REG(BPF_##o, d, s)
#define A32X(o, d, s) BPF_ALU32_REG(BPF_##o, d, s)
#define A64K(o, d, k) BPF_ALU64_IMM(BPF_##o, d, k)
#define A32K(o, d, k) BPF_ALU32_IMM(BPF_##o, d, k)
constexpr u8 R0 = BPF_REG_0, R1 = BPF_REG_1, R2 = BPF_REG_2, R3 = BPF_REG_3, R4 = BPF_REG_4,
	     R5 = BPF_REG_5, R6 = BPF_REG_6, R7 = BPF_REG_7, R8 = BPF_REG_8, R9 = BPF_REG_9;

static const alu_case alu_cases[] = {
	{ "add64 x", A64X(ADD, R1, R2), R1, 0xffffffff, R2, 1, 0x100000000 },
	{ "add32 x wraps, clears upper", A32X(ADD, R1, R2), R1, 0x12ffffffff, R2, 1, 0 },
	{ "add64 k imm32 on R0", A64K(ADD, R0, 0x12345678), R0, 0x100000000, 0, 0, 0x112345678 },
	{ "add64 k negative", A64K(ADD, R5, -2), R5, 1, 0, 0, 0xffffffffffffffff },
	{ "sub64 k", A64K(SUB, R7, 1), R7, 0, 0, 0, 0xffffffffffffffff },
	{ "sub32 k", A32K(SUB, R7, 1), R7, 0, 0, 0, 0xffffffff },
	{ "sub64 x", A64X(SUB, R8, R9), R8, 10, R9, 3, 7 },
	{ "mul64 x into R3", A64X(MUL, R3, R4), R3, 0x100000001, R4, 3, 0x300000003 },
	{ "mul32 k on R0", A32K(MUL, R0, 0x10001), R0, 0x10001, 0, 0, 0x20001 },
	{ "mul64 x from R0", A64X(MUL, R5, R0), R5, 7, R0, 6, 42 },
	{ "mul64 k", A64K(MUL, R9, -1), R9, 5, 0, 0, (u64)-5 },
	{ "div64 x into R0", A64X(DIV, R0, R2), R0, 100, R2, 7, 14 },
	{ "div64 k unsigned", A64K(DIV, R8, 3), R8, 0xffffffffffffffff, 0, 0, 0x5555555555555555 },
	{ "div32 x low halves", A32X(DIV, R3, R1), R3, 0xffffffff00000064, R1, 0x500000007, 14 },
	{ "div64 x by R3", A64X(DIV, R6, R3), R6, 1000, R3, 10, 100 },
	{ "mod64 x into R4", A64X(MOD, R4, R2), R4, 100, R2, 7, 2 },
	{ "mod32 k", A32K(MOD, R9, 7), R9, 0xffffffff00000064, 0, 0, 2 },
	{ "mod64 x from R0", A64X(MOD, R7, R0), R7, 100, R0, 9, 1 },
	{ "or64 k", A64K(OR, R1, 0xf0), R1, 0x100000000f, 0, 0, 0x10000000ff },
	{ "or32 k clears upper", A32K(OR, R1, 0xf0), R1, 0x100000000f, 0, 0, 0xff },
	{ "and64 k sign-extended", A64K(AND, R1, -256), R1, 0x1234567890, 0, 0, 0x1234567800 },
	{ "and64 x", A64X(AND, R6, R7), R6, 0xff00ff00ff00, R7, 0x0ff00ff00ff0, 0x0f000f000f00 },
	{ "xor64 x", A64X(XOR, R2, R3), R2, 0xffff0000ffff0000, R3, 0xffffffffffffffff, 0x0000ffff0000ffff },
	{ "xor32 k on R0", A32K(XOR, R0, 0x7fffffff), R0, 0xffffffffffffffff, 0, 0, 0x80000000 },
	{ "lsh64 k 40", A64K(LSH, R2, 40), R2, 1, 0, 0, 1ull << 40 },
	{ "lsh64 k 1", A64K(LSH, R8, 1), R8, 0x8000000000000001, 0, 0, 2 },
	{ "lsh32 k", A32K(LSH, R8, 4), R8, 0x80000001, 0, 0, 0x10 },
	{ "rsh64 k 1", A64K(RSH, R1, 1), R1, 0x8000000000000000, 0, 0, 0x4000000000000000 },
	{ "rsh32 k", A32K(RSH, R1, 4), R1, 0x180000000, 0, 0, 0x08000000 },
	{ "arsh64 k", A64K(ARSH, R3, 4), R3, 0x8000000000000000, 0, 0, 0xf800000000000000 },
	{ "arsh32 k", A32K(ARSH, R3, 4), R3, 0x80000000, 0, 0, 0xf8000000 },
	{ "lsh64 R4 by R4", A64X(LSH, R4, R4), R4, 3, R4, 3, 24 },
	{ "rsh64 x by R4", A64X(RSH, R1, R4), R1, 0x100, R4, 4, 0x10 },
	{ "arsh64 R4 by x", A64X(ARSH, R4, R2), R4, 0xff00000000000000, R2, 8, 0xffff000000000000 },
	{ "lsh32 x extended", A32X(LSH, R7, R8), R7, 0x80000001, R8, 1, 2 },
	{ "rsh64 x by R0", A64X(RSH, R5, R0), R5, 0x80, R0, 7, 1 },
	{ "mov64 k -1", A64K(MOV, R6, -1), R6, 0, 0, 0, 0xffffffffffffffff },
	{ "mov32 k -1", A32K(MOV, R6, -1), R6, 0, 0, 0, 0xffffffff },
	{ "mov64 k 0", A64K(MOV, R9, 0), R9, 55, 0, 0, 0 },
	{ "mov32 x clears upper", A32X(MOV, R8, R9), R8, 0, R9, 0x100000005, 5 },
	{ "mov64 x", A64X(MOV, R0, R5), R0, 0, R5, 0x123456789a, 0x123456789a },
	{ "neg64", BPF_ALU64_IMM(BPF_NEG, R2, 0), R2, 5, 0, 0, (u64)-5 },
	{ "neg32", BPF_ALU32_IMM(BPF_NEG, R7, 0), R7, 5, 0, 0, 0xfffffffb },
	{ "be16", BPF_ENDIAN(BPF_TO_BE, R1, 16), R1, 0x123456789abcdef0, 0, 0, 0xf0de },
	{ "be32", BPF_ENDIAN(BPF_TO_BE, R7, 32), R7, 0x123456789abcdef0, 0, 0, 0xf0debc9a },
	{ "be64", BPF_ENDIAN(BPF_TO_BE, R0, 64), R0, 0x123456789abcdef0, 0, 0, 0xf0debc9a78563412 },
	{ "be16 extended", BPF_ENDIAN(BPF_TO_BE, R9, 16), R9, 0x1234, 0, 0, 0x3412 },
	{ "le16", BPF_ENDIAN(BPF_TO_LE, R8, 16), R8, 0x123456789abcdef0, 0, 0, 0xdef0 },
	{ "le32", BPF_ENDIAN(BPF_TO_LE, R3, 32), R3, 0x123456789abcdef0, 0, 0, 0x9abcdef0 },
	{ "le64", BPF_ENDIAN(BPF_TO_LE, R3, 64), R3, 0x123456789abcdef0, 0, 0, 0x123456789abcdef0 },
};

/*
 * Each case: save the context (an u64 cell) on the stack, load the operands, run the operation
 * and store the whole 64-bit result through the saved context pointer.
 */
static void bpf_jit_alu_ops(struct ktest *t)
{
	for (const alu_case &c : alu_cases) {
		u8 tmp = (c.dreg == R2) ? R3 : R2;
		const struct bpf_insn insns[] = {
			BPF_STX_MEM(BPF_DW, BPF_REG_10, R1, -8),
			LD64(c.sreg, c.sval),
			LD64(c.dreg, c.dval),
			c.op,
			BPF_LDX_MEM(BPF_DW, tmp, BPF_REG_10, -8),
			BPF_STX_MEM(BPF_DW, tmp, c.dreg, 0),
			BPF_MOV64_IMM(R0, 0),
			BPF_EXIT_INSN(),
		};
		u64 cell = 0xdeadbeefdeadbeef;
		u32 ret;
		if (!run_prog(t, insns, ARRAY_SIZE(insns), 8, &cell, &ret, c.what))
			continue;
		if (cell != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %#llx, want %#llx", c.what,
				   (unsigned long long)cell, (unsigned long long)c.want);
	}
}

/*
 * Division and modulo by a register that holds 0, in the guarded form the verifier's rewrite
 * produces: the quotient is 0, a 64-bit remainder leaves dst unchanged and a 32-bit one leaves
 * its low half, zero-extended.
 */
static void bpf_jit_div_mod_by_zero(struct ktest *t)
{
	const struct bpf_insn div64[] = {
		LD64(R0, 0x100000064), BPF_MOV64_IMM(R2, 0),
		BPF_JMP_IMM(BPF_JNE, R2, 0, 2), BPF_ALU32_REG(BPF_XOR, R0, R0), BPF_JMP_A(1),
		BPF_ALU64_REG(BPF_DIV, R0, R2), BPF_EXIT_INSN(),
	};
	const struct bpf_insn mod64[] = {
		LD64(R6, 0x100000064), BPF_MOV64_IMM(R2, 0),
		BPF_JMP_IMM(BPF_JEQ, R2, 0, 1), BPF_ALU64_REG(BPF_MOD, R6, R2),
		BPF_MOV64_REG(R0, R6), BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_ALU64_REG(BPF_ADD, R0, R6),
		BPF_EXIT_INSN(),
	};
	const struct bpf_insn mod32[] = {
		LD64(R6, 0x700000064), BPF_MOV64_IMM(R2, 0),
		BPF_JMP32_IMM(BPF_JEQ, R2, 0, 2), BPF_ALU32_REG(BPF_MOD, R6, R2), BPF_JMP_A(1),
		BPF_MOV32_REG(R6, R6),
		BPF_MOV64_REG(R0, R6), BPF_ALU64_IMM(BPF_RSH, R0, 32), BPF_ALU64_REG(BPF_ADD, R0, R6),
		BPF_EXIT_INSN(),
	};
	u32 ret;
	if (run_prog(t, div64, ARRAY_SIZE(div64), 0, nullptr, &ret, "div64 by 0"))
		KEXPECT_EQ(t, ret, 0u);
	if (run_prog(t, mod64, ARRAY_SIZE(mod64), 0, nullptr, &ret, "mod64 by 0"))
		KEXPECT_EQ(t, ret, 0x65u); /* 0x64 + high half 1: unchanged */
	if (run_prog(t, mod32, ARRAY_SIZE(mod32), 0, nullptr, &ret, "mod32 by 0"))
		KEXPECT_EQ(t, ret, 0x64u); /* high half cleared */
}

struct jmp_case {
	u8 cls;  /* BPF_JMP or BPF_JMP32 */
	u8 op;
	bool x;  /* register source */
	u64 dval;
	u64 sval; /* the register's value, or the immediate (32 bits) */
	bool taken;
};

static const jmp_case jmp_cases[] = {
	{ BPF_JMP, BPF_JEQ, true, 5, 5, true },
	{ BPF_JMP, BPF_JEQ, true, 0x100000005, 5, false },
	{ BPF_JMP32, BPF_JEQ, true, 0x100000005, 5, true },
	{ BPF_JMP, BPF_JEQ, false, 0xffffffffffffffff, (u32)-1, true },  /* imm sign-extended */
	{ BPF_JMP32, BPF_JEQ, false, 0xffffffff, (u32)-1, true },
	{ BPF_JMP, BPF_JNE, false, 1000, 1000, false },
	{ BPF_JMP, BPF_JNE, true, 1, 2, true },
	{ BPF_JMP32, BPF_JNE, false, 0x200000003, 3, false },
	{ BPF_JMP, BPF_JGT, true, 0xffffffffffffffff, 1, true },
	{ BPF_JMP, BPF_JGT, false, 1, 1, false },
	{ BPF_JMP32, BPF_JGT, false, 0x100000000, 1, false },
	{ BPF_JMP, BPF_JSGT, true, 0xffffffffffffffff, 1, false },
	{ BPF_JMP, BPF_JSGT, false, 2, (u32)-1, true },
	{ BPF_JMP32, BPF_JSGT, true, 0x00000000ffffffff, 0, false },
	{ BPF_JMP, BPF_JGE, false, 7, 7, true },
	{ BPF_JMP, BPF_JGE, true, 6, 7, false },
	{ BPF_JMP32, BPF_JGE, true, 0x8, 0x100000009, false },
	{ BPF_JMP, BPF_JSGE, false, (u64)-3, (u32)-3, true },
	{ BPF_JMP, BPF_JSGE, true, (u64)-4, (u64)-3, false },
	{ BPF_JMP32, BPF_JSGE, false, 0x80000000, 0, false },
	{ BPF_JMP, BPF_JLT, true, 1, 0xffffffffffffffff, true },
	{ BPF_JMP, BPF_JLT, false, 200, 200, false },
	{ BPF_JMP32, BPF_JLT, false, 0xffffffff00000001, 2, true },
	{ BPF_JMP, BPF_JSLT, true, (u64)-1, 0, true },
	{ BPF_JMP, BPF_JSLT, false, 0, (u32)-1, false },
	{ BPF_JMP32, BPF_JSLT, false, 0xffffffff, 0, true },
	{ BPF_JMP, BPF_JLE, false, 300, 300, true },
	{ BPF_JMP, BPF_JLE, true, 301, 300, false },
	{ BPF_JMP32, BPF_JLE, true, 0x500000001, 1, true },
	{ BPF_JMP, BPF_JSLE, true, (u64)-5, (u64)-5, true },
	{ BPF_JMP, BPF_JSLE, false, 1, 0, false },
	{ BPF_JMP32, BPF_JSLE, true, 0x7fffffff, 0x80000000, false },
	{ BPF_JMP, BPF_JSET, false, 0x10, 0x30, true },
	{ BPF_JMP, BPF_JSET, true, 0x100000000, 0x100000000, true },
	{ BPF_JMP32, BPF_JSET, true, 0x100000000, 0x100000000, false },
	{ BPF_JMP32, BPF_JSET, false, 0x3, 0x4, false },
	{ BPF_JMP, BPF_JSET, false, 0x12345678, 0x10000000, true },
};

static void bpf_jit_cond_jumps(struct ktest *t)
{
	for (const jmp_case &c : jmp_cases) {
		struct bpf_insn jmp = c.x ? bpf_make_insn(c.cls | c.op | BPF_X, R6, R7, 2, 0)
					  : bpf_make_insn(c.cls | c.op | BPF_K, R6, 0, 2, (s32)c.sval);
		const struct bpf_insn insns[] = {
			LD64(R6, c.dval),
			LD64(R7, c.sval),
			jmp,
			BPF_MOV64_IMM(R0, 0),
			BPF_EXIT_INSN(),
			BPF_MOV64_IMM(R0, 1),
			BPF_EXIT_INSN(),
		};
		u32 ret;
		if (!run_prog(t, insns, ARRAY_SIZE(insns), 0, nullptr, &ret, "jump"))
			continue;
		if (ret != (u32)c.taken)
			ktest_fail(t, __FILE__, __LINE__, "code %02x %#llx vs %#llx: taken %u, want %u",
				   c.cls | c.op | (c.x ? BPF_X : BPF_K), (unsigned long long)c.dval,
				   (unsigned long long)c.sval, ret, (u32)c.taken);
	}
	/* A backward jump: a loop counting 10 down to 0. */
	const struct bpf_insn loop[] = {
		BPF_MOV64_IMM(R0, 0), BPF_MOV64_IMM(R1, 10),
		BPF_ALU64_IMM(BPF_ADD, R0, 3), BPF_ALU64_IMM(BPF_SUB, R1, 1),
		BPF_JMP_IMM(BPF_JNE, R1, 0, -3), BPF_EXIT_INSN(),
	};
	u32 ret;
	if (run_prog(t, loop, ARRAY_SIZE(loop), 0, nullptr, &ret, "loop"))
		KEXPECT_EQ(t, ret, 30u);
}

/* A jump over at most 127 bytes uses the 2-byte form, one over more the 6-byte form; both land. */
static void bpf_jit_jump_forms(struct ktest *t)
{
	static const int spans[] = { 12, 13 }; /* 10-byte moves: 120 and 130 bytes */
	for (int n : spans) {
		struct bpf_insn insns[64];
		u32 k = 0;
		insns[k++] = BPF_JMP_IMM(BPF_JNE, R1, 0, (s16)(2 * n));
		for (int i = 0; i < n; i++) {
			insns[k++] = BPF_LD_IMM64_LO(R0, 0, 0x100000007);
			insns[k++] = BPF_LD_IMM64_HI(0x100000007);
		}
		insns[k++] = BPF_MOV64_IMM(R0, 1);
		insns[k++] = BPF_EXIT_INSN();
		int err;
		u64 cell = 0;
		struct bpf_prog *fp = bpf_test_jit(insns, k, 0, &err);
		KASSERT_TRUE(t, fp);
		const u8 *img = (const u8 *)fp->bpf_func;
		/* prologue (20), cmp rdi, 0 (48 83 FF 00), then the jump */
		KEXPECT_EQ(t, img[20], 0x48);
		if (n == 12)
			KEXPECT_EQ(t, img[24], 0x75);
		else
			KEXPECT_TRUE(t, img[24] == 0x0f && img[25] == 0x85);
		KEXPECT_EQ(t, bpf_prog_run(fp, &cell), 1u);
		bpf_prog_free(fp);
	}
}

static void bpf_jit_loads_stores(struct ktest *t)
{
	u8 *buf = (u8 *)kmalloc(512, GFP_KERNEL);
	KASSERT_TRUE(t, buf);
	for (int i = 0; i < 512; i++)
		buf[i] = (u8)(i * 7 + 3);

	static const struct {
		u8 size;
		s16 off;
	} loads[] = { { BPF_B, 0 }, { BPF_B, 200 }, { BPF_H, 1 }, { BPF_H, 130 }, { BPF_W, 4 },
		      { BPF_W, 127 }, { BPF_W, 300 }, { BPF_DW, 8 }, { BPF_DW, 504 }, { BPF_DW, 128 } };
	for (const auto &l : loads) {
		int n = bpf_size_to_bytes(l.size);
		u64 want = 0;
		memcpy(&want, buf + l.off, n);
		/* Into an extended register from R1, and into R0 through an extended base. */
		const struct bpf_insn a[] = {
			BPF_LDX_MEM(l.size, R8, R1, l.off), BPF_MOV64_REG(R0, R8),
			BPF_ALU64_IMM(BPF_RSH, R8, 32), BPF_ALU64_REG(BPF_XOR, R0, R8), BPF_EXIT_INSN(),
		};
		const struct bpf_insn b[] = {
			BPF_MOV64_REG(R9, R1), BPF_LDX_MEM(l.size, R0, R9, l.off), BPF_MOV64_REG(R2, R0),
			BPF_ALU64_IMM(BPF_RSH, R2, 32), BPF_ALU64_REG(BPF_XOR, R0, R2), BPF_EXIT_INSN(),
		};
		u32 want32 = (u32)want ^ (u32)(want >> 32);
		u32 ret;
		if (run_prog(t, a, ARRAY_SIZE(a), 0, buf, &ret, "load") && ret != want32)
			ktest_fail(t, __FILE__, __LINE__, "load size %d off %d: %#x, want %#x", n, l.off, ret, want32);
		if (run_prog(t, b, ARRAY_SIZE(b), 0, buf, &ret, "load") && ret != want32)
			ktest_fail(t, __FILE__, __LINE__, "load via r15 size %d off %d: %#x, want %#x", n, l.off, ret, want32);
	}

	/* Stores of each size into the context, immediate and register, short and long offsets. */
	memset(buf, 0, 512);
	const struct bpf_insn st[] = {
		BPF_ST_MEM(BPF_B, R1, 0, 0x1ab),
		BPF_ST_MEM(BPF_H, R1, 2, 0x12345),
		BPF_ST_MEM(BPF_W, R1, 4, 0x89abcdef),
		BPF_ST_MEM(BPF_DW, R1, 8, -2),
		BPF_ST_MEM(BPF_W, R1, 400, 0x01020304),
		LD64(R7, 0x1122334455667788),
		BPF_MOV64_REG(R8, R1),
		BPF_STX_MEM(BPF_B, R8, R7, 16),
		BPF_STX_MEM(BPF_H, R1, R7, 18),
		BPF_STX_MEM(BPF_W, R8, R7, 20),
		BPF_STX_MEM(BPF_DW, R1, R7, 24),
		BPF_STX_MEM(BPF_DW, R8, R7, 256),
		BPF_MOV64_IMM(R2, 0x99),
		BPF_STX_MEM(BPF_B, R1, R2, 32), /* sil: needs a REX prefix */
		BPF_STX_MEM(BPF_B, R1, R1, 33), /* dil */
		BPF_MOV64_IMM(R0, 0),
		BPF_EXIT_INSN(),
	};
	u32 ret;
	if (run_prog(t, st, ARRAY_SIZE(st), 0, buf, &ret, "stores")) {
		u64 v;
		KEXPECT_EQ(t, buf[0], 0xab);
		KEXPECT_EQ(t, buf[1], 0);
		KEXPECT_EQ(t, *(u16 *)(buf + 2), 0x2345);
		KEXPECT_EQ(t, *(u32 *)(buf + 4), 0x89abcdefu);
		memcpy(&v, buf + 8, 8);
		KEXPECT_EQ(t, v, 0xfffffffffffffffeull);
		KEXPECT_EQ(t, *(u32 *)(buf + 400), 0x01020304u);
		KEXPECT_EQ(t, buf[16], 0x88);
		KEXPECT_EQ(t, buf[17], 0);
		KEXPECT_EQ(t, *(u16 *)(buf + 18), 0x7788);
		KEXPECT_EQ(t, *(u32 *)(buf + 20), 0x55667788u);
		memcpy(&v, buf + 24, 8);
		KEXPECT_EQ(t, v, 0x1122334455667788ull);
		memcpy(&v, buf + 256, 8);
		KEXPECT_EQ(t, v, 0x1122334455667788ull);
		KEXPECT_EQ(t, buf[32], 0x99);
		KEXPECT_EQ(t, buf[33], (u8)(unsigned long)buf);
	}
	kfree(buf);
}

/* Scratch memory on the program's stack: every size, and atomic adds. */
static void bpf_jit_stack_memory(struct ktest *t)
{
	const struct bpf_insn insns[] = {
		BPF_ST_MEM(BPF_DW, BPF_REG_10, -512, 0),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -512, 0x10203040),
		BPF_ST_MEM(BPF_B, BPF_REG_10, -505, 0x7f),
		BPF_MOV64_IMM(R3, 5),
		BPF_STX_XADD(BPF_W, BPF_REG_10, R3, -512),
		BPF_ST_MEM(BPF_DW, BPF_REG_10, -16, 40),
		BPF_MOV64_IMM(R9, 2),
		BPF_STX_XADD(BPF_DW, BPF_REG_10, R9, -16),
		BPF_STX_MEM(BPF_H, BPF_REG_10, R9, -4),
		BPF_LDX_MEM(BPF_W, R0, BPF_REG_10, -512), /* 0x10203045 */
		BPF_LDX_MEM(BPF_B, R1, BPF_REG_10, -505), /* 0x7f */
		BPF_ALU64_REG(BPF_ADD, R0, R1),
		BPF_LDX_MEM(BPF_DW, R1, BPF_REG_10, -16), /* 42 */
		BPF_ALU64_REG(BPF_ADD, R0, R1),
		BPF_LDX_MEM(BPF_H, R1, BPF_REG_10, -4),   /* 2 */
		BPF_ALU64_REG(BPF_ADD, R0, R1),
		BPF_EXIT_INSN(),
	};
	u32 ret;
	if (run_prog(t, insns, ARRAY_SIZE(insns), 512, nullptr, &ret, "stack"))
		KEXPECT_EQ(t, ret, 0x10203045u + 0x7f + 42 + 2);
}

/* Helper calls are direct calls; R6-R9 survive them, R1-R5 are arguments. */
static void bpf_jit_helper_call(struct ktest *t)
{
	const s32 imm = (s32)((u64)bpf_get_raw_cpu_id - (u64)__bpf_call_base);
	const struct bpf_insn insns[] = {
		BPF_MOV64_IMM(R6, 1), BPF_MOV64_IMM(R7, 20), BPF_MOV64_IMM(R8, 300), BPF_MOV64_IMM(R9, 4000),
		BPF_EMIT_CALL_IMM(imm),
		BPF_ALU64_IMM(BPF_MUL, R0, 100000),
		BPF_ALU64_REG(BPF_ADD, R0, R6), BPF_ALU64_REG(BPF_ADD, R0, R7),
		BPF_ALU64_REG(BPF_ADD, R0, R8), BPF_ALU64_REG(BPF_ADD, R0, R9),
		BPF_EXIT_INSN(),
	};
	int err;
	struct bpf_prog *fp = bpf_test_jit(insns, ARRAY_SIZE(insns), 0, &err);
	KASSERT_TRUE(t, fp);
	preempt_disable();
	u32 cpu = raw_smp_processor_id();
	u32 ret = bpf_prog_run(fp, nullptr);
	preempt_enable();
	KEXPECT_EQ(t, ret, cpu * 100000 + 4321);
	bpf_prog_free(fp);
}

/* Byte sequences that other code relies on: prologue, epilogue, moves, division, byte stores. */
static void bpf_jit_encodings(struct ktest *t)
{
	int err;
	const struct bpf_insn exit_only[] = { BPF_EXIT_INSN() };
	struct bpf_prog *fp = bpf_test_jit(exit_only, 1, 0, &err);
	KASSERT_TRUE(t, fp);
	const u8 want_exit[] = { 0x55, 0x48, 0x89, 0xE5, 0x48, 0x81, 0xEC, 0, 0, 0, 0, 0x53, 0x41, 0x55,
				 0x41, 0x56, 0x41, 0x57, 0x6A, 0x00, 0x5B, 0x41, 0x5F, 0x41, 0x5E, 0x41,
				 0x5D, 0x5B, 0xC9, 0xC3 };
	KEXPECT_EQ(t, fp->jited_len, 30u);
	KEXPECT_MEMEQ(t, (const u8 *)fp->bpf_func, want_exit, sizeof(want_exit));
	bpf_prog_free(fp);

	static const struct {
		const char *what;
		struct bpf_insn insn;
		u8 bytes[20];
		int n;
	} cases[] = {
		{ "mov64 R0, -1", BPF_MOV64_IMM(R0, -1), { 0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF }, 7 },
		{ "mov32 R0, -1", BPF_MOV32_IMM(R0, -1), { 0xB8, 0xFF, 0xFF, 0xFF, 0xFF }, 5 },
		{ "mov32 R7, 0", BPF_MOV32_IMM(R7, 0), { 0x45, 0x31, 0xED }, 3 },
		{ "stxb R1", BPF_STX_MEM(BPF_B, BPF_REG_10, R1, -8), { 0x40, 0x88, 0x7D, 0xF8 }, 4 },
		{ "stxb R10", BPF_STX_MEM(BPF_B, R6, BPF_REG_10, 0), { 0x40, 0x88, 0x6B, 0x00 }, 4 },
		{ "stxb R3", BPF_STX_MEM(BPF_B, R6, R3, 0), { 0x88, 0x53, 0x00 }, 3 },
		{ "div64 R0 by R2",
		  BPF_ALU64_REG(BPF_DIV, R0, R2),
		  { 0x50, 0x52, 0x49, 0x89, 0xF3, 0x31, 0xD2, 0x49, 0xF7, 0xF3, 0x49, 0x89, 0xC3, 0x5A,
		    0x58, 0x4C, 0x89, 0xD8 },
		  18 },
		{ "lsh R4 by R4", BPF_ALU64_REG(BPF_LSH, R4, R4),
		  { 0x49, 0x89, 0xCB, 0x49, 0xD3, 0xE3, 0x4C, 0x89, 0xD9 }, 9 },
	};
	for (const auto &c : cases) {
		const struct bpf_insn insns[] = { BPF_MOV64_IMM(R0, 0), c.insn, BPF_MOV64_IMM(R0, 0),
						  BPF_EXIT_INSN() };
		fp = bpf_test_jit(insns, 4, 8, &err);
		if (!fp) {
			ktest_fail(t, __FILE__, __LINE__, "%s: refused with %d", c.what, err);
			continue;
		}
		/* after the prologue (20) and xor eax, eax (2) */
		const u8 *img = (const u8 *)fp->bpf_func + 22;
		if (memcmp(img, c.bytes, c.n))
			ktest_fail(t, __FILE__, __LINE__, "%s: bytes %*ph", c.what, c.n, img);
		bpf_prog_free(fp);
	}

	/* A converted classic filter has no tail-call slot: 18-byte prologue. */
	struct sock_filter ret[] = { { BPF_RET | BPF_K, 0, 0, 3 } };
	struct sock_fprog_kern fk = { 1, ret };
	fp = nullptr;
	KASSERT_EQ(t, bpf_prog_create(&fp, &fk), 0);
	const u8 *img = (const u8 *)fp->bpf_func;
	KEXPECT_EQ(t, img[17], 0x57);
	KEXPECT_EQ(t, img[18], 0x31); /* xor eax, eax of the converted prologue */
	bpf_prog_destroy(fp);
}

/* The image is mapped read-only and executable, never writable. */
static void bpf_jit_image_permissions(struct ktest *t)
{
	const struct bpf_insn insns[] = { BPF_MOV64_IMM(R0, 9), BPF_EXIT_INSN() };
	int err;
	struct bpf_prog *fp = bpf_test_jit(insns, 2, 0, &err);
	KASSERT_TRUE(t, fp);
	struct bpf_binary_header *hdr = bpf_jit_binary_hdr(fp);
	KEXPECT_EQ(t, hdr->pages, 1u);
	const unsigned long addrs[] = { (unsigned long)hdr, (unsigned long)fp->bpf_func };
	for (unsigned long addr : addrs) {
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		KASSERT_TRUE(t, pte);
		u64 flags = pte_flags(*pte);
		KEXPECT_TRUE(t, flags & _PAGE_PRESENT);
		KEXPECT_FALSE(t, flags & _PAGE_RW);
		KEXPECT_FALSE(t, flags & _PAGE_NX);
	}
	KEXPECT_EQ(t, bpf_prog_run(fp, nullptr), 9u);
	bpf_prog_free(fp);
}

static bool image_has_u32(const struct bpf_prog *fp, u32 v)
{
	const u8 *img = (const u8 *)fp->bpf_func;
	for (u32 i = 0; i + 4 <= fp->jited_len; i++)
		if (!memcmp(img + i, &v, 4))
			return true;
	return false;
}

/* Blinded and unblinded builds give the same results; the blinded image holds none of the constants. */
static void bpf_jit_blinding(struct ktest *t)
{
	static const u32 consts[] = { 0x5a5a1234, 0x11335577, 0x0f1e2d3c, 0x7a6b5c4d, 0x24681357,
				      0x13572468, 0x42424242 };
	const struct bpf_insn insns[] = {
		BPF_MOV64_IMM(R0, 0x5a5a1234),
		BPF_ALU64_IMM(BPF_ADD, R0, 0x11335577),
		BPF_ALU32_IMM(BPF_XOR, R0, 0x0f1e2d3c),
		BPF_LD_IMM64_LO(R2, 0, 0x7a6b5c4d24681357ull), BPF_LD_IMM64_HI(0x7a6b5c4d24681357ull),
		BPF_ALU64_REG(BPF_XOR, R0, R2),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0x13572468),
		BPF_LDX_MEM(BPF_W, R3, BPF_REG_10, -4),
		BPF_ALU64_REG(BPF_ADD, R0, R3),
		BPF_JMP_IMM(BPF_JEQ, R3, 0x42424242, 1),
		BPF_ALU64_IMM(BPF_ADD, R0, 1),
		BPF_JMP32_IMM(BPF_JNE, R3, 0x13572468, -2),
		BPF_EXIT_INSN(),
	};
	const u64 r = (((0x5a5a1234ull + 0x11335577) & 0xffffffff) ^ 0x0f1e2d3c) ^ 0x7a6b5c4d24681357ull;
	const u32 want = (u32)(r + 0x13572468 + 1);

	int err;
	struct bpf_prog *plain = bpf_test_jit(insns, ARRAY_SIZE(insns), 8, &err);
	KASSERT_TRUE(t, plain);
	KEXPECT_FALSE(t, plain->blinded);
	KEXPECT_EQ(t, bpf_prog_run(plain, nullptr), want);
	for (u32 c : consts)
		if (c != 0x42424242 && !image_has_u32(plain, c))
			ktest_fail(t, __FILE__, __LINE__, "unblinded image lacks %#x", c);

	int old = bpf_jit_harden;
	bpf_jit_harden = 2;
	struct bpf_prog *blind = bpf_test_jit(insns, ARRAY_SIZE(insns), 8, &err);
	bpf_jit_harden = old;
	KASSERT_TRUE(t, blind);
	KEXPECT_TRUE(t, blind->blinded);
	KEXPECT_EQ(t, bpf_prog_run(blind, nullptr), want);
	for (u32 c : consts)
		if (image_has_u32(blind, c))
			ktest_fail(t, __FILE__, __LINE__, "blinded image holds %#x", c);
	bpf_prog_free(plain);
	bpf_prog_free(blind);

	/* With hardening for unprivileged loaders only, a privileged loader's program is kept as is. */
	bpf_jit_harden = 1;
	struct bpf_prog *priv = bpf_test_jit(insns, ARRAY_SIZE(insns), 8, &err);
	bpf_jit_harden = old;
	KASSERT_TRUE(t, priv);
	KEXPECT_EQ(t, priv->blinded, (u16)!bpf_capable_admin());
	bpf_prog_free(priv);
}

/* 999 add-immediates and an exit blind into 2998 instructions; blinding again changes nothing. */
static void bpf_jit_blind_growth(struct ktest *t)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(1000), 0);
	KASSERT_TRUE(t, fp);
	for (int i = 0; i < 999; i++)
		fp->insnsi[i] = BPF_ALU64_IMM(BPF_ADD, R0, i + 1);
	fp->insnsi[999] = BPF_EXIT_INSN();
	fp->len = 1000;

	int old = bpf_jit_harden;
	bpf_jit_harden = 2;
	struct bpf_prog *clone = bpf_jit_blind_constants(fp);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(clone));
	KEXPECT_TRUE(t, clone != fp);
	KEXPECT_EQ(t, clone->len, 2998u);
	KEXPECT_TRUE(t, clone->blinded);
	KEXPECT_TRUE(t, clone->aux == fp->aux);
	KEXPECT_TRUE(t, bpf_jit_blind_constants(clone) == clone);
	bpf_jit_harden = old;

	/* Instructions that already use the auxiliary register are left alone. */
	struct bpf_insn buf[16];
	const struct bpf_insn ax = BPF_ALU64_IMM(BPF_ADD, BPF_REG_AX, 5);
	KEXPECT_EQ(t, bpf_jit_blind_insn(&ax, nullptr, buf, false), 0);
	const struct bpf_insn shift = BPF_ALU64_IMM(BPF_LSH, R1, 5);
	KEXPECT_EQ(t, bpf_jit_blind_insn(&shift, nullptr, buf, false), 0);

	bpf_jit_prog_release_other(fp, clone);
	KEXPECT_TRUE(t, fp->aux->prog == fp);
	__bpf_prog_free(fp);
}

/* With no interpreter, a program the compiler cannot translate is refused, leaving nothing charged. */
static void bpf_jit_refuses_uncompilable(struct ktest *t)
{
	const struct bpf_insn legacy_ld[] = { bpf_make_insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 14),
					      BPF_EXIT_INSN() };
	const struct bpf_insn no_helper[] = { BPF_EMIT_CALL_IMM(0), BPF_EXIT_INSN() };
	const struct bpf_insn tail_call[] = { bpf_make_insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
					      BPF_EXIT_INSN() };
	const struct bpf_insn *progs[] = { legacy_ld, no_helper, tail_call };

	s64 pages = atomic64_read(&bpf_jit_current);
	for (const struct bpf_insn *p : progs) {
		struct bpf_prog *fp = bpf_test_prog(p, 2, 0);
		KASSERT_TRUE(t, fp);
		int err = 0;
		fp = bpf_prog_select_runtime(fp, &err);
		KEXPECT_EQ(t, err, -ENOTSUPP);
		KEXPECT_FALSE(t, fp->jited);
		__bpf_prog_free(fp);
	}
	KEXPECT_EQ(t, atomic64_read(&bpf_jit_current), pages);
}

static void bpf_jit_image_alloc(struct ktest *t)
{
	s64 pages = atomic64_read(&bpf_jit_current);
	u8 *image = nullptr;
	struct bpf_binary_header *hdr = bpf_jit_binary_alloc(4000, &image, 1, jit_fill_hole);
	KASSERT_TRUE(t, hdr);
	KEXPECT_EQ(t, hdr->pages, 2u);
	KEXPECT_EQ(t, atomic64_read(&bpf_jit_current), pages + 2);
	KEXPECT_TRUE(t, image >= hdr->image && image < hdr->image + 4092);
	KEXPECT_TRUE(t, image + 4000 <= (u8 *)hdr + 2 * PAGE_SIZE);
	bool filled = true;
	for (u32 i = 4; i < 2 * PAGE_SIZE; i++)
		filled &= ((u8 *)hdr)[i] == 0xcc;
	KEXPECT_TRUE(t, filled);
	bpf_jit_binary_free(hdr);
	KEXPECT_EQ(t, atomic64_read(&bpf_jit_current), pages);
	KEXPECT_EQ(t, bpf_jit_limit, 264241152L);
	KEXPECT_EQ(t, bpf_jit_limit_max, 1056964608L);
}

static void bpf_jit_symbols(struct ktest *t)
{
	const struct bpf_insn insns[] = { BPF_MOV64_IMM(R0, 1), BPF_EXIT_INSN() };
	int err;
	struct bpf_prog *fp = bpf_test_jit(insns, 2, 0, &err);
	KASSERT_TRUE(t, fp);
	const u8 tag[8] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
	memcpy(fp->tag, tag, 8);
	strscpy(fp->aux->name, "xdp", sizeof(fp->aux->name));
	char sym[KSYM_NAME_LEN];
	bpf_get_prog_name(fp, sym);
	KEXPECT_STREQ(t, sym, "bpf_prog_0123456789abcdef_xdp");

	unsigned long addr = (unsigned long)fp->bpf_func + 3;
	bpf_prog_kallsyms_add(fp);
	/* Entered, but hidden while the listing is off (the default). */
	KEXPECT_FALSE(t, is_bpf_text_address(addr));
	int old = bpf_jit_kallsyms;
	bpf_jit_kallsyms = 1;
	KEXPECT_TRUE(t, is_bpf_text_address(addr));
	KEXPECT_TRUE(t, bpf_prog_kallsyms_find(addr) == fp);
	unsigned long size = 0, off = 0, value = 0;
	char name[KSYM_NAME_LEN] = "";
	KEXPECT_TRUE(t, __bpf_address_lookup(addr, &size, &off, name) == name);
	KEXPECT_STREQ(t, name, "bpf_prog_0123456789abcdef_xdp");
	KEXPECT_EQ(t, size, PAGE_SIZE);
	KEXPECT_EQ(t, off, addr - (unsigned long)bpf_jit_binary_hdr(fp));
	char type = 0;
	KEXPECT_EQ(t, bpf_get_kallsym(0, &value, &type, name), 0);
	KEXPECT_EQ(t, value, (unsigned long)fp->bpf_func);
	KEXPECT_EQ(t, type, 't');
	KEXPECT_EQ(t, bpf_get_kallsym(1, &value, &type, name), -ERANGE);
	KEXPECT_FALSE(t, is_bpf_text_address((unsigned long)fp->bpf_func + PAGE_SIZE));

	bpf_prog_kallsyms_del_all(fp);
	KEXPECT_FALSE(t, is_bpf_text_address(addr));
	KEXPECT_EQ(t, bpf_get_kallsym(0, &value, &type, name), -ERANGE);
	bpf_jit_kallsyms = old;
	bpf_prog_free(fp);
}

KTEST_SUITE(bpf_jit,
	    KTEST_CASE(bpf_jit_alu_ops),
	    KTEST_CASE(bpf_jit_div_mod_by_zero),
	    KTEST_CASE(bpf_jit_cond_jumps),
	    KTEST_CASE(bpf_jit_jump_forms),
	    KTEST_CASE(bpf_jit_loads_stores),
	    KTEST_CASE(bpf_jit_stack_memory),
	    KTEST_CASE(bpf_jit_helper_call),
	    KTEST_CASE(bpf_jit_encodings),
	    KTEST_CASE(bpf_jit_image_permissions),
	    KTEST_CASE(bpf_jit_blinding),
	    KTEST_CASE(bpf_jit_blind_growth),
	    KTEST_CASE(bpf_jit_refuses_uncompilable),
	    KTEST_CASE(bpf_jit_image_alloc),
	    KTEST_CASE(bpf_jit_symbols));
