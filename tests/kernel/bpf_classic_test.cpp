/* Classic filters: the check's rules one row each, the shape of converted code, and converted programs run on a seccomp-style record. */
#include "bpf_test_util.h"
#include "ktest_uaccess.h"
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/err.h>
#include <uapi/quarn/errno.h>

static constexpr struct sock_filter S(u16 code, u32 k)
{
	return { code, 0, 0, k };
}
static constexpr struct sock_filter J(u16 code, u32 k, u8 jt, u8 jf)
{
	return { code, jt, jf, k };
}

constexpr u16 LD_W_ABS = BPF_LD | BPF_W | BPF_ABS;
constexpr u16 RET_K = BPF_RET | BPF_K;
constexpr u16 RET_A = BPF_RET | BPF_A;
constexpr u32 ANC(int n) { return (u32)(SKF_AD_OFF + n); }

struct classic_case {
	const char *what;
	struct sock_filter insns[6];
	unsigned int len;
	int want;
};

static void bpf_check_classic_table(struct ktest *t)
{
	static const classic_case cases[] = {
		{ "return k", { S(RET_K, 1) }, 1, 0 },
		{ "return A", { S(RET_A, 0) }, 1, 0 },
		{ "empty program", { S(RET_K, 1) }, 0, -EINVAL },
		{ "last not a return", { S(RET_K, 1), S(BPF_LD | BPF_IMM, 1) }, 2, -EINVAL },
		{ "unknown opcode 0x08", { S(0x08, 0), S(RET_K, 0) }, 2, -EINVAL },
		{ "opcode above 0xb1", { S(0xb4, 0), S(RET_K, 0) }, 2, -EINVAL },
		{ "context word load only by translation", { S(BPF_LDX_CTX_W, 0), S(RET_A, 0) }, 2, -EINVAL },
		{ "store to scratch 15", { S(BPF_ST, 15), S(RET_K, 0) }, 2, 0 },
		{ "store to scratch 16", { S(BPF_ST, 16), S(RET_K, 0) }, 2, -EINVAL },
		{ "X store to scratch 16", { S(BPF_STX, 16), S(RET_K, 0) }, 2, -EINVAL },
		{ "load scratch 16", { S(BPF_ST, 0), S(BPF_LD | BPF_MEM, 16), S(RET_A, 0) }, 3, -EINVAL },
		{ "shift by constant 31", { S(BPF_ALU | BPF_LSH | BPF_K, 31), S(RET_A, 0) }, 2, 0 },
		{ "shift left by constant 32", { S(BPF_ALU | BPF_LSH | BPF_K, 32), S(RET_A, 0) }, 2, -EINVAL },
		{ "shift right by constant 32", { S(BPF_ALU | BPF_RSH | BPF_K, 32), S(RET_A, 0) }, 2, -EINVAL },
		{ "division by constant 0", { S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RET_A, 0) }, 2, -EINVAL },
		{ "modulo by constant 0", { S(BPF_ALU | BPF_MOD | BPF_K, 0), S(RET_A, 0) }, 2, -EINVAL },
		{ "division by constant 1", { S(BPF_ALU | BPF_DIV | BPF_K, 1), S(RET_A, 0) }, 2, 0 },
		{ "division by X", { S(BPF_ALU | BPF_DIV | BPF_X, 0), S(RET_A, 0) }, 2, 0 },
		{ "jump to the last instruction", { S(BPF_JMP | BPF_JA, 1), S(RET_K, 0), S(RET_K, 1) }, 3, 0 },
		{ "jump past the end", { S(BPF_JMP | BPF_JA, 2), S(RET_K, 0), S(RET_K, 1) }, 3, -EINVAL },
		{ "jump by 2^32 - 1", { S(BPF_JMP | BPF_JA, 0xffffffff), S(RET_K, 0) }, 2, -EINVAL },
		{ "true branch past the end", { J(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), S(RET_K, 0), S(RET_K, 1) }, 3, -EINVAL },
		{ "false branch past the end", { J(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 2), S(RET_K, 0), S(RET_K, 1) }, 3, -EINVAL },
		{ "both branches in range", { J(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 0), S(RET_K, 0), S(RET_K, 1) }, 3, 0 },
		{ "ancillary offset 60", { S(LD_W_ABS, ANC(SKF_AD_VLAN_TPID)), S(RET_A, 0) }, 2, 0 },
		{ "ancillary offset 64", { S(LD_W_ABS, ANC(64)), S(RET_A, 0) }, 2, -EINVAL },
		{ "ancillary offset 2", { S(BPF_LD | BPF_H | BPF_ABS, ANC(2)), S(RET_A, 0) }, 2, -EINVAL },
		{ "ancillary offset -1", { S(BPF_LD | BPF_B | BPF_ABS, 0xffffffff), S(RET_A, 0) }, 2, -EINVAL },
		{ "network-header offset", { S(LD_W_ABS, (u32)SKF_NET_OFF), S(RET_A, 0) }, 2, 0 },
		{ "scratch read before any write", { S(BPF_LD | BPF_MEM, 2), S(RET_A, 0) }, 2, -EINVAL },
		{ "scratch written on one branch only",
		  { J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), S(BPF_ST, 2), S(BPF_LDX | BPF_MEM, 2), S(RET_A, 0) }, 4, -EINVAL },
		{ "scratch written on both branches",
		  { J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), S(BPF_ST, 2), S(BPF_JMP | BPF_JA, 1), S(BPF_STX, 2),
		    S(BPF_LD | BPF_MEM, 2), S(RET_A, 0) }, 6, 0 },
	};
	for (const auto &c : cases) {
		int rv = bpf_check_classic(c.insns, c.len);
		if (rv != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, rv, c.want);
	}
	KEXPECT_EQ(t, bpf_check_classic(nullptr, 1), -EINVAL);
}

/* 4096 instructions are allowed, 4097 are not; the creation path refuses the same. */
static void bpf_classic_length_limits(struct ktest *t)
{
	auto *big = (struct sock_filter *)kmalloc_array(BPF_MAXINSNS + 1, sizeof(struct sock_filter), GFP_KERNEL);
	KASSERT_TRUE(t, big);
	for (unsigned int i = 0; i <= BPF_MAXINSNS; i++)
		big[i] = S(RET_K, i);
	KEXPECT_EQ(t, bpf_check_classic(big, BPF_MAXINSNS), 0);
	KEXPECT_EQ(t, bpf_check_classic(big, BPF_MAXINSNS + 1), -EINVAL);

	struct bpf_prog *fp = nullptr;
	struct sock_fprog_kern over = { (u16)(BPF_MAXINSNS + 1), big };
	KEXPECT_EQ(t, bpf_prog_create(&fp, &over), -EINVAL);
	struct sock_fprog_kern empty = { 0, big };
	KEXPECT_EQ(t, bpf_prog_create(&fp, &empty), -EINVAL);
	struct sock_fprog_kern null = { 1, nullptr };
	KEXPECT_EQ(t, bpf_prog_create(&fp, &null), -EINVAL);
	KEXPECT_TRUE(t, fp == nullptr);

	/* The longest program compiles and returns its first constant. */
	struct sock_fprog_kern max = { (u16)BPF_MAXINSNS, big };
	KASSERT_EQ(t, bpf_prog_create(&fp, &max), 0);
	struct bpf_test_data d = {};
	KEXPECT_EQ(t, bpf_prog_run(fp, &d), 0u);
	bpf_prog_destroy(fp);
	kfree(big);
}

static int convert(struct sock_filter *insns, int len, struct bpf_insn *out, int *out_len)
{
	bool seen_ld_abs = false;
	int new_len;
	int err = bpf_convert_filter(insns, len, nullptr, &new_len, &seen_ld_abs);
	if (err)
		return err;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(new_len), 0);
	if (!fp)
		return -ENOMEM;
	fp->len = new_len;
	err = bpf_convert_filter(insns, len, fp, &new_len, &seen_ld_abs);
	memcpy(out, fp->insnsi, new_len * sizeof(*out));
	*out_len = new_len;
	__bpf_prog_free(fp);
	return err;
}

static bool same_insn(const struct bpf_insn &a, const struct bpf_insn &b)
{
	return !memcmp(&a, &b, sizeof(a));
}

static void bpf_convert_shapes(struct ktest *t)
{
	struct bpf_insn out[16];
	int n = 0;

	/* return k: prologue, R0 = k, exit. */
	struct sock_filter ret[] = { S(RET_K, 7) };
	KASSERT_EQ(t, convert(ret, 1, out, &n), 0);
	KASSERT_EQ(t, n, 5);
	const struct bpf_insn want_ret[] = {
		BPF_ALU32_REG(BPF_XOR, BPF_REG_0, BPF_REG_0), BPF_ALU32_REG(BPF_XOR, BPF_REG_7, BPF_REG_7),
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_MOV32_IMM(BPF_REG_0, 7), BPF_EXIT_INSN(),
	};
	for (int i = 0; i < 5; i++)
		if (!same_insn(out[i], want_ret[i]))
			ktest_fail(t, __FILE__, __LINE__, "return k: instruction %d differs", i);

	/* == with jt 0, jf 3: one inverted jump. */
	struct sock_filter jeq[] = { J(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 3), S(RET_K, 0), S(RET_K, 1),
				     S(RET_K, 2), S(RET_K, 3) };
	KASSERT_EQ(t, convert(jeq, 5, out, &n), 0);
	KEXPECT_EQ(t, n, 3 + 1 + 4 * 2);
	KEXPECT_EQ(t, out[3].code, (u8)(BPF_JMP | BPF_JNE | BPF_K));
	KEXPECT_EQ(t, out[3].imm, 5);
	KEXPECT_EQ(t, out[3].off, 6); /* over three two-instruction returns */

	/* & with jt 0, jf 3: JSET to the next instruction, then a jump. */
	struct sock_filter jset[] = { J(BPF_JMP | BPF_JSET | BPF_K, 5, 0, 3), S(RET_K, 0), S(RET_K, 1),
				      S(RET_K, 2), S(RET_K, 3) };
	KASSERT_EQ(t, convert(jset, 5, out, &n), 0);
	KEXPECT_EQ(t, n, 3 + 2 + 4 * 2);
	KEXPECT_EQ(t, out[3].code, (u8)(BPF_JMP | BPF_JSET | BPF_K));
	KEXPECT_EQ(t, out[3].off, 1);
	KEXPECT_EQ(t, out[4].code, (u8)(BPF_JMP | BPF_JA));
	KEXPECT_EQ(t, out[4].off, 6);

	/* A negative constant is compared through R2, unsigned. */
	struct sock_filter jneg[] = { J(BPF_JMP | BPF_JGE | BPF_K, 0xffffffff, 1, 0), S(RET_K, 0), S(RET_K, 1) };
	KASSERT_EQ(t, convert(jneg, 3, out, &n), 0);
	KEXPECT_TRUE(t, same_insn(out[3], BPF_MOV32_IMM(BPF_REG_2, -1)));
	KEXPECT_EQ(t, out[4].code, (u8)(BPF_JMP | BPF_JGE | BPF_X));
	KEXPECT_EQ(t, out[4].src_reg, BPF_REG_2);
	KEXPECT_EQ(t, out[4].off, 2);

	/* Scratch word k lives at R10 - (4k + 4). */
	struct sock_filter st[] = { S(BPF_ST, 15), S(BPF_LDX | BPF_MEM, 15), S(RET_A, 0) };
	KASSERT_EQ(t, convert(st, 3, out, &n), 0);
	KEXPECT_TRUE(t, same_insn(out[3], BPF_STX_MEM(BPF_W, BPF_REG_10, BPF_REG_0, -64)));
	KEXPECT_TRUE(t, same_insn(out[4], BPF_LDX_MEM(BPF_W, BPF_REG_7, BPF_REG_10, -64)));
}

/* Rewrites absolute word loads inside the data record into context loads, as seccomp does. */
static int seccomp_style_trans(struct sock_filter *f, unsigned int flen)
{
	for (unsigned int i = 0; i < flen; i++) {
		if (f[i].code == LD_W_ABS && f[i].k < (u32)SKF_AD_OFF) {
			if (f[i].k >= sizeof(struct bpf_test_data) || f[i].k & 3)
				return -EINVAL;
			f[i].code = BPF_LDX_CTX_W;
		}
	}
	return 0;
}

static struct bpf_prog *classic_build(const struct sock_filter *insns, unsigned int len, int *err)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(len), 0);
	if (!fp) {
		*err = -ENOMEM;
		return nullptr;
	}
	memcpy(fp->insns, insns, len * sizeof(*insns));
	fp->len = len;
	fp = bpf_prepare_filter(fp, seccomp_style_trans);
	if (IS_ERR(fp)) {
		*err = (int)PTR_ERR(fp);
		return nullptr;
	}
	*err = 0;
	return fp;
}

static u32 classic_run(struct ktest *t, const struct sock_filter *insns, unsigned int len,
		       const struct bpf_test_data *d)
{
	int err;
	struct bpf_prog *fp = classic_build(insns, len, &err);
	if (!fp) {
		ktest_fail(t, __FILE__, __LINE__, "classic program refused: %d", err);
		return 0xdeadbeef;
	}
	u32 ret = bpf_prog_run(fp, d);
	bpf_prog_destroy(fp);
	return ret;
}

static void bpf_classic_seccomp_style(struct ktest *t)
{
	/* Allow nr 39 on arch 0xc000003e, kill everything else. */
	const struct sock_filter f[] = {
		S(LD_W_ABS, 4),
		J(BPF_JMP | BPF_JEQ | BPF_K, 0xc000003e, 1, 0),
		S(RET_K, 0),
		S(LD_W_ABS, 0),
		J(BPF_JMP | BPF_JEQ | BPF_K, 39, 0, 1),
		S(RET_K, 0x7fff0000),
		S(RET_K, 0x80000000),
	};
	struct bpf_test_data d = {};
	d.arch = 0xc000003e;
	d.nr = 39;
	KEXPECT_EQ(t, classic_run(t, f, 7, &d), 0x7fff0000u);
	d.nr = 40;
	KEXPECT_EQ(t, classic_run(t, f, 7, &d), 0x80000000u);
	d.nr = 39;
	d.arch = 0x40000003;
	KEXPECT_EQ(t, classic_run(t, f, 7, &d), 0u);

	/* Argument words, high half of args[1] (offset 28), scratch memory round trip. */
	const struct sock_filter g[] = {
		S(LD_W_ABS, 28), S(BPF_ST, 7), S(LD_W_ABS, 16), S(BPF_LDX | BPF_MEM, 7),
		S(BPF_ALU | BPF_SUB | BPF_X, 0), S(RET_A, 0),
	};
	d.args[0] = 0x100000050;
	d.args[1] = 0x0000000700000000;
	KEXPECT_EQ(t, classic_run(t, g, 6, &d), 0x50u - 7);

	/* The translation callback may refuse: its error comes back. */
	const struct sock_filter bad[] = { S(LD_W_ABS, 64), S(RET_A, 0) };
	int err;
	KEXPECT_TRUE(t, classic_build(bad, 2, &err) == nullptr);
	KEXPECT_EQ(t, err, -EINVAL);
}

struct classic_alu_case {
	u16 code;
	u32 k_or_x;
	u32 a;
	u32 want;
};

static void bpf_classic_alu(struct ktest *t)
{
	static const classic_alu_case cases[] = {
		{ BPF_ALU | BPF_ADD, 5, 0xfffffffe, 3 },
		{ BPF_ALU | BPF_SUB, 5, 3, 0xfffffffe },
		{ BPF_ALU | BPF_MUL, 0x10001, 0x10001, 0x20001 },
		{ BPF_ALU | BPF_DIV, 7, 100, 14 },
		{ BPF_ALU | BPF_DIV, 2, 0xffffffff, 0x7fffffff }, /* unsigned */
		{ BPF_ALU | BPF_MOD, 7, 100, 2 },
		{ BPF_ALU | BPF_OR, 0xf0, 0x0f, 0xff },
		{ BPF_ALU | BPF_AND, 0xf0, 0x3c, 0x30 },
		{ BPF_ALU | BPF_XOR, 0xff, 0x0f, 0xf0 },
		{ BPF_ALU | BPF_LSH, 4, 0x80000001, 0x10 },
		{ BPF_ALU | BPF_RSH, 4, 0x80000000, 0x08000000 },
	};
	struct bpf_test_data d = {};
	for (const auto &c : cases) {
		d.args[0] = c.a;
		/* A op k */
		const struct sock_filter fk[] = { S(LD_W_ABS, 16), S(c.code | BPF_K, c.k_or_x), S(RET_A, 0) };
		u32 got = classic_run(t, fk, 3, &d);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "op %02x K: %#x, want %#x", c.code, got, c.want);
		/* A op X */
		const struct sock_filter fx[] = { S(BPF_LDX | BPF_IMM, c.k_or_x), S(LD_W_ABS, 16),
						  S(c.code | BPF_X, 0), S(RET_A, 0) };
		got = classic_run(t, fx, 4, &d);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "op %02x X: %#x, want %#x", c.code, got, c.want);
	}
	/* neg, register transfers, the A ^= X and CPU ancillary loads. */
	d.args[0] = 5;
	const struct sock_filter neg[] = { S(LD_W_ABS, 16), S(BPF_ALU | BPF_NEG, 0), S(RET_A, 0) };
	KEXPECT_EQ(t, classic_run(t, neg, 3, &d), (u32)-5);
	const struct sock_filter tax[] = { S(LD_W_ABS, 16), S(BPF_MISC | BPF_TAX, 0), S(BPF_LD | BPF_IMM, 1),
					   S(BPF_ALU | BPF_ADD | BPF_X, 0), S(BPF_MISC | BPF_TXA, 0),
					   S(RET_A, 0) };
	KEXPECT_EQ(t, classic_run(t, tax, 6, &d), 5u);
	const struct sock_filter xorx[] = { S(BPF_LDX | BPF_IMM, 0x0f), S(BPF_LD | BPF_IMM, 0xff),
					    S(LD_W_ABS, ANC(SKF_AD_ALU_XOR_X)), S(RET_A, 0) };
	KEXPECT_EQ(t, classic_run(t, xorx, 4, &d), 0xf0u);
	const struct sock_filter cpu[] = { S(BPF_LD | BPF_IMM, 77), S(LD_W_ABS, ANC(SKF_AD_CPU)), S(RET_A, 0) };
	KEXPECT_EQ(t, classic_run(t, cpu, 3, &d), (u32)raw_smp_processor_id());
}

/* Division or modulo by X = 0 ends the program with 0, not with a fault. */
static void bpf_classic_div_by_zero_x(struct ktest *t)
{
	struct bpf_test_data d = {};
	static const u16 ops[] = { BPF_DIV, BPF_MOD };
	for (u16 op : ops) {
		const struct sock_filter f[] = { S(BPF_LD | BPF_IMM, 100), S(BPF_LDX | BPF_IMM, 0),
						 S(BPF_ALU | op | BPF_X, 0), S(RET_K, 9) };
		KEXPECT_EQ(t, classic_run(t, f, 4, &d), 0u);
	}
}

/* Creation from user memory: the copy, its fault, the kept classic copy and the translation. */
static void bpf_classic_create_from_user(struct ktest *t)
{
	const struct sock_filter f[] = { S(LD_W_ABS, 0), J(BPF_JMP | BPF_JGT | BPF_K, 10, 0, 1),
					 S(RET_K, 1), S(RET_K, 2) };
	ktest_kernel_ds ds;
	struct sock_fprog uprog = { 4, ktest_uptr((struct sock_filter *)f) };
	struct bpf_prog *fp = nullptr;
	KASSERT_EQ(t, bpf_prog_create_from_user(&fp, &uprog, seccomp_style_trans, true), 0);
	KASSERT_TRUE(t, fp->orig_prog);
	KEXPECT_EQ(t, fp->orig_prog->len, 4);
	/* The kept copy is the program as submitted, before translation. */
	KEXPECT_MEMEQ(t, fp->orig_prog->filter, f, sizeof(f));
	struct bpf_test_data d = {};
	d.nr = 11;
	KEXPECT_EQ(t, bpf_prog_run(fp, &d), 1u);
	d.nr = 10;
	KEXPECT_EQ(t, bpf_prog_run(fp, &d), 2u);
	bpf_prog_destroy(fp);

	unsigned long hole = ktest_fault_boundary();
	if (hole) {
		struct sock_fprog bad = { 4, user_ptr<struct sock_filter>(hole) };
		fp = nullptr;
		KEXPECT_EQ(t, bpf_prog_create_from_user(&fp, &bad, nullptr, false), -EFAULT);
		KEXPECT_TRUE(t, fp == nullptr);
	}
	struct sock_fprog none = { 0, ktest_uptr((struct sock_filter *)f) };
	KEXPECT_EQ(t, bpf_prog_create_from_user(&fp, &none, nullptr, false), -EINVAL);
}

/* Packet loads need packet buffers, which nothing provides yet: refused cleanly. */
static void bpf_classic_packet_load_refused(struct ktest *t)
{
	const struct sock_filter ld[] = { S(BPF_LD | BPF_B | BPF_ABS, 0), S(RET_A, 0) };
	const struct sock_filter len[] = { S(BPF_LD | BPF_W | BPF_LEN, 0), S(RET_A, 0) };
	struct bpf_prog *fp = nullptr;
	struct sock_fprog_kern p1 = { 2, (struct sock_filter *)ld };
	struct sock_fprog_kern p2 = { 2, (struct sock_filter *)len };
	s64 pages = atomic64_read(&bpf_jit_current);
	KEXPECT_EQ(t, bpf_prog_create(&fp, &p1), -EINVAL);
	KEXPECT_EQ(t, bpf_prog_create(&fp, &p2), -EINVAL);
	KEXPECT_TRUE(t, fp == nullptr);
	KEXPECT_EQ(t, atomic64_read(&bpf_jit_current), pages);
}

KTEST_SUITE(bpf_classic,
	    KTEST_CASE(bpf_check_classic_table),
	    KTEST_CASE(bpf_classic_length_limits),
	    KTEST_CASE(bpf_convert_shapes),
	    KTEST_CASE(bpf_classic_seccomp_style),
	    KTEST_CASE(bpf_classic_alu),
	    KTEST_CASE(bpf_classic_div_by_zero_x),
	    KTEST_CASE(bpf_classic_create_from_user),
	    KTEST_CASE(bpf_classic_packet_load_refused));
