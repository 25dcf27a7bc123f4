/* BPF program core: the opcode table, tags, instruction patching and removal, arrays of programs. */
#include "bpf_test_util.h"
#include "ktest_uaccess.h"
#include <quarn/cryptohash.h>
#include <quarn/slab.h>
#include <quarn/printk.h>
#include <quarn/err.h>
#include <uapi/quarn/errno.h>

static void bpf_opcode_table(struct ktest *t)
{
	int n = 0;
	for (int c = 0; c < 256; c++)
		n += bpf_opcode_in_insntable((u8)c);
	KEXPECT_EQ(t, n, 120);

	static const struct {
		u8 code;
		bool ok;
	} cases[] = {
		{ 0x18, true },  { 0x20, true },  { 0x50, true },  { 0x79, true },  { 0x7a, true },
		{ 0xdb, true },  { 0x84, true },  { 0x87, true },  { 0xd4, true },  { 0xdc, true },
		{ 0x05, true },  { 0x85, true },  { 0x95, true },  { 0xdd, true },  { 0x16, true },
		{ 0x00, false }, { 0x38, false }, { 0x58, false }, { 0x60, false }, { 0x8c, false },
		{ 0x8f, false }, { 0xd7, false }, { 0xdf, false }, { 0x8d, false }, { 0xf5, false },
		{ 0x06, false }, { 0x86, false }, { 0x96, false }, { 0xc2, false }, { 0xe4, false },
	};
	for (const auto &c : cases)
		if (bpf_opcode_in_insntable(c.code) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "opcode %02x: want %d", c.code, c.ok);
}

static void bpf_sha1_vector(struct ktest *t)
{
	/* "abc", padded by hand: FIPS 180 example. */
	u8 block[64] = { 'a', 'b', 'c', 0x80 };
	block[63] = 24;
	u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
	sha_init(digest);
	sha_transform(digest, block, ws);
	const u32 want[] = { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d };
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, digest[i], want[i]);
}

static void bpf_tag(struct ktest *t)
{
	const struct bpf_insn ret1[] = { BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN() };
	struct bpf_prog *fp = bpf_test_prog(ret1, 2, 0);
	KASSERT_TRUE(t, fp);
	KASSERT_EQ(t, bpf_prog_calc_tag(fp), 0);
	/* SHA-1 of the 16 instruction bytes, first 8 bytes of the digest. */
	const u8 want[8] = { 0x57, 0xcd, 0x31, 0x1f, 0x2e, 0x27, 0x36, 0x6b };
	KEXPECT_MEMEQ(t, fp->tag, want, 8);
	__bpf_prog_free(fp);

	/* Programs that differ only in the map descriptor have equal tags; any other byte differs. */
	struct bpf_insn a[] = { BPF_LD_IMM64_LO(BPF_REG_1, BPF_IMM64_MAP_FD, 3), BPF_LD_IMM64_HI(0),
				BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN() };
	struct bpf_insn b[4], c[4];
	memcpy(b, a, sizeof(a));
	memcpy(c, a, sizeof(a));
	b[0].imm = 7;
	c[2].imm = 1;
	struct bpf_prog *pa = bpf_test_prog(a, 4, 0), *pb = bpf_test_prog(b, 4, 0),
			*pc = bpf_test_prog(c, 4, 0);
	KASSERT_TRUE(t, pa && pb && pc);
	KEXPECT_EQ(t, bpf_prog_calc_tag(pa), 0);
	KEXPECT_EQ(t, bpf_prog_calc_tag(pb), 0);
	KEXPECT_EQ(t, bpf_prog_calc_tag(pc), 0);
	KEXPECT_MEMEQ(t, pa->tag, pb->tag, 8);
	KEXPECT_TRUE(t, memcmp(pa->tag, pc->tag, 8) != 0);
	/* The instructions themselves are not changed by the masking. */
	KEXPECT_EQ(t, pa->insnsi[0].imm, 3);
	__bpf_prog_free(pa);
	__bpf_prog_free(pb);
	__bpf_prog_free(pc);
}

/*
 * Inserting 3 instructions in place of instruction 5 of a 10-instruction program: a backward
 * jump at 9 to 2 moves to 11 with offset -10; a jump at 1 to 7 gets offset 7; a jump at 2 to 4
 * is unchanged; a subprogram call at 3 to 8 gets imm 6; line records after 5 move by 2.
 */
static void bpf_patch_adjusts_branches(struct ktest *t)
{
	struct bpf_insn insns[10];
	for (int i = 0; i < 10; i++)
		insns[i] = BPF_MOV64_IMM(BPF_REG_0, i);
	insns[1] = BPF_JMP_A(5);
	insns[2] = BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 1);
	insns[3] = BPF_CALL_REL(4);
	insns[9] = BPF_JMP_REG(BPF_JGT, BPF_REG_0, BPF_REG_1, -8);

	struct bpf_prog *fp = bpf_test_prog(insns, 10, 0);
	KASSERT_TRUE(t, fp);
	struct bpf_line_info linfo[3] = { { 0, 0, 0, 0 }, { 5, 0, 0, 0 }, { 6, 0, 0, 0 } };
	fp->aux->linfo = linfo;
	fp->aux->nr_linfo = 3;

	/* A single-instruction patch neither grows nor moves the program. */
	const struct bpf_insn one = BPF_MOV64_IMM(BPF_REG_0, 42);
	struct bpf_prog *same = bpf_patch_insn_single(fp, 4, &one, 1);
	KEXPECT_TRUE(t, same == fp);
	KEXPECT_EQ(t, fp->len, 10u);
	KEXPECT_EQ(t, fp->insnsi[4].imm, 42);

	const struct bpf_insn patch[3] = { BPF_MOV64_IMM(BPF_REG_0, 100), BPF_MOV64_IMM(BPF_REG_0, 101),
					   BPF_MOV64_IMM(BPF_REG_0, 102) };
	struct bpf_prog *np = bpf_patch_insn_single(fp, 5, patch, 3);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(np));
	KEXPECT_EQ(t, np->len, 12u);
	KEXPECT_EQ(t, np->insnsi[1].off, 7);
	KEXPECT_EQ(t, np->insnsi[2].off, 1);
	KEXPECT_EQ(t, np->insnsi[3].imm, 6);
	KEXPECT_EQ(t, np->insnsi[11].code, (u8)(BPF_JMP | BPF_JGT | BPF_X));
	KEXPECT_EQ(t, np->insnsi[11].off, -10);
	KEXPECT_EQ(t, np->insnsi[5].imm, 100);
	KEXPECT_EQ(t, np->insnsi[7].imm, 102);
	KEXPECT_EQ(t, np->insnsi[8].imm, 6);
	KEXPECT_EQ(t, linfo[0].insn_off, 0u);
	KEXPECT_EQ(t, linfo[1].insn_off, 5u);
	KEXPECT_EQ(t, linfo[2].insn_off, 8u);

	/* Removing the patch again restores every jump. */
	KEXPECT_EQ(t, bpf_remove_insns(np, 6, 2), 0);
	KEXPECT_EQ(t, np->len, 10u);
	KEXPECT_EQ(t, np->insnsi[1].off, 5);
	KEXPECT_EQ(t, np->insnsi[3].imm, 4);
	KEXPECT_EQ(t, np->insnsi[9].off, -8);
	np->aux->linfo = nullptr;
	np->aux->nr_linfo = 0;
	__bpf_prog_free(np);
}

/* A patch that would push a jump out of its 16-bit range is refused before anything changes. */
static void bpf_patch_range_refused(struct ktest *t)
{
	const u32 len = 32766;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(len), 0);
	KASSERT_TRUE(t, fp);
	fp->len = len;
	for (u32 i = 0; i < len; i++)
		fp->insnsi[i] = BPF_MOV64_IMM(BPF_REG_0, 0);
	fp->insnsi[0] = BPF_JMP_A(32760); /* to index 32761 */
	fp->insnsi[len - 1] = BPF_EXIT_INSN();

	const struct bpf_insn patch[10] = {};
	struct bpf_prog *np = bpf_patch_insn_single(fp, 100, patch, 10);
	KEXPECT_TRUE(t, IS_ERR(np) && PTR_ERR(np) == -ERANGE);
	KEXPECT_EQ(t, fp->len, len);
	KEXPECT_EQ(t, fp->insnsi[0].off, 32760);
	KEXPECT_EQ(t, fp->insnsi[100].imm, 0);
	KEXPECT_EQ(t, (int)fp->insnsi[101].code, (int)(BPF_ALU64 | BPF_MOV | BPF_K));

	/* Past the jump's target the same patch fits. */
	np = bpf_patch_insn_single(fp, 32762, patch, 10);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(np));
	KEXPECT_EQ(t, np->len, len + 9);
	KEXPECT_EQ(t, np->insnsi[0].off, 32760);
	__bpf_prog_free(np);
}

static void bpf_prog_arrays(struct ktest *t)
{
	const struct bpf_insn ret[] = { BPF_MOV64_IMM(BPF_REG_0, 3), BPF_EXIT_INSN() };
	const struct bpf_insn ret2[] = { BPF_MOV64_IMM(BPF_REG_0, 2), BPF_EXIT_INSN() };
	int err;
	struct bpf_prog *a = bpf_test_jit(ret, 2, 0, &err);
	struct bpf_prog *b = bpf_test_jit(ret, 2, 0, &err);
	struct bpf_prog *c = bpf_test_jit(ret2, 2, 0, &err);
	KASSERT_TRUE(t, a && b && c);
	a->aux->id = 1;
	b->aux->id = 2;
	c->aux->id = 3;

	KEXPECT_TRUE(t, bpf_prog_array_alloc(0, GFP_KERNEL) == &empty_prog_array.hdr);
	KEXPECT_TRUE(t, bpf_prog_array_is_empty(&empty_prog_array.hdr));

	/* A, placeholder, B; exclude A, include C: B, C. */
	struct bpf_prog_array *arr = bpf_prog_array_alloc(3, GFP_KERNEL);
	KASSERT_TRUE(t, arr);
	arr->items[0].prog = a;
	arr->items[1].prog = &dummy_bpf_prog;
	arr->items[2].prog = b;
	KEXPECT_EQ(t, bpf_prog_array_length(arr), 2);
	KEXPECT_EQ(t, bpf_prog_array_run(arr, nullptr), 1u); /* 3 & 1 & 3 */

	struct bpf_prog_array *n = nullptr;
	KEXPECT_EQ(t, bpf_prog_array_copy(arr, a, b, &n), -EEXIST);
	KEXPECT_EQ(t, bpf_prog_array_copy(arr, c, nullptr, &n), -ENOENT);
	KASSERT_EQ(t, bpf_prog_array_copy(arr, a, c, &n), 0);
	KASSERT_TRUE(t, n);
	KEXPECT_TRUE(t, n->items[0].prog == b);
	KEXPECT_TRUE(t, n->items[1].prog == c);
	KEXPECT_TRUE(t, n->items[2].prog == nullptr);
	KEXPECT_EQ(t, bpf_prog_array_run(n, nullptr), 0u); /* 3 & 2: bit 0 clear */

	/* Identifiers: three programs into room for two. */
	struct bpf_prog_array *three = nullptr;
	KASSERT_EQ(t, bpf_prog_array_copy(arr, nullptr, c, &three), 0);
	u32 ids[3] = {}, cnt = 0;
	KEXPECT_EQ(t, bpf_prog_array_copy_info(three, ids, 2, &cnt), -ENOSPC);
	KEXPECT_EQ(t, cnt, 3u);
	KEXPECT_EQ(t, ids[0], 1u);
	KEXPECT_EQ(t, ids[1], 2u);
	KEXPECT_EQ(t, ids[2], 0u);
	KEXPECT_EQ(t, bpf_prog_array_copy_info(three, ids, 3, &cnt), 0);
	KEXPECT_EQ(t, ids[2], 3u);
	{
		ktest_kernel_ds ds;
		u32 uids[3] = { 9, 9, 9 };
		KEXPECT_EQ(t, bpf_prog_array_copy_to_user(three, ktest_uptr(uids), 2), -ENOSPC);
		KEXPECT_EQ(t, uids[0], 1u);
		KEXPECT_EQ(t, uids[1], 2u);
		KEXPECT_EQ(t, uids[2], 9u);
		KEXPECT_EQ(t, bpf_prog_array_copy_to_user(three, ktest_uptr(uids), 3), 0);
		KEXPECT_EQ(t, uids[2], 3u);
		unsigned long hole = ktest_fault_boundary();
		if (hole)
			KEXPECT_EQ(t, bpf_prog_array_copy_to_user(three, user_ptr<u32>(hole), 3), -EFAULT);
	}

	/* Deleting in place leaves a placeholder; deleting both leaves an empty array. */
	bpf_prog_array_delete_safe(n, b);
	KEXPECT_TRUE(t, n->items[0].prog == &dummy_bpf_prog);
	KEXPECT_EQ(t, bpf_prog_array_length(n), 1);
	bpf_prog_array_delete_safe(n, c);
	KEXPECT_TRUE(t, bpf_prog_array_is_empty(n));
	KEXPECT_EQ(t, bpf_prog_array_run(n, nullptr), 1u);
	struct bpf_prog_array *none = arr;
	KEXPECT_EQ(t, bpf_prog_array_copy(n, nullptr, nullptr, &none), 0);
	KEXPECT_TRUE(t, none == nullptr);

	bpf_prog_array_free(arr);
	bpf_prog_array_free(n);
	bpf_prog_array_free(three);
	bpf_prog_array_free(&empty_prog_array.hdr);
	synchronize_rcu();
	bpf_prog_free(a);
	bpf_prog_free(b);
	bpf_prog_free(c);
}

struct print_buf {
	char text[128];
};

static __printf(2, 3) void print_to_buf(void *priv, const char *fmt, ...)
{
	auto *b = (struct print_buf *)priv;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(b->text, sizeof(b->text), fmt, ap);
	va_end(ap);
}

static void bpf_insn_printer(struct ktest *t)
{
	static const struct {
		struct bpf_insn insn[2];
		bool leaks;
		const char *want;
	} cases[] = {
		{ { BPF_JMP32_IMM(BPF_JEQ, 1, 5, 3) }, false, "(16) if w1 == 0x5 goto pc+3\n" },
		{ { BPF_JMP_REG(BPF_JSLT, 2, 3, 0) }, false, "(cd) if r2 s< r3 goto pc+0\n" },
		{ { BPF_JMP_A(-4) }, false, "(05) goto pc-4\n" },
		{ { BPF_EXIT_INSN() }, false, "(95) exit\n" },
		{ { BPF_LD_IMM64_LO(1, BPF_IMM64_MAP_FD, 0xffff8880deadbeefull), BPF_LD_IMM64_HI(0xffff8880deadbeefull) },
		  false, "(18) r1 = 0x0\n" },
		{ { BPF_LD_IMM64_LO(1, BPF_IMM64_MAP_FD, 0xffff8880deadbeefull), BPF_LD_IMM64_HI(0xffff8880deadbeefull) },
		  true, "(18) r1 = 0xffff8880deadbeef\n" },
		{ { BPF_LD_IMM64_LO(3, 0, 0x100000002ull), BPF_LD_IMM64_HI(0x100000002ull) }, false, "(18) r3 = 0x100000002\n" },
		{ { BPF_EMIT_CALL_IMM(0) }, false, "(85) call bpf_unspec#0\n" },
		{ { BPF_EMIT_CALL_IMM(110) }, false, "(85) call bpf_tcp_gen_syncookie#110\n" },
		{ { BPF_EMIT_CALL_IMM(111) }, false, "(85) call unknown#111\n" },
		{ { BPF_CALL_REL(2) }, false, "(85) call pc+2\n" },
		{ { bpf_make_insn(0xd7, 1, 0, 0, 16) }, false, "BUG_alu64_d7\n" },
		{ { BPF_ENDIAN(BPF_TO_BE, 2, 16) }, false, "(dc) r2 = be16 r2\n" },
		{ { BPF_ALU64_IMM(BPF_ADD, 1, -5) }, false, "(07) r1 += -5\n" },
		{ { BPF_ALU32_REG(BPF_XOR, 0, 7) }, false, "(ac) w0 ^= w7\n" },
		{ { BPF_ALU64_REG(BPF_OR, 0, 7) }, false, "(4f) r0 |= r7\n" },
		{ { BPF_ALU32_IMM(BPF_NEG, 0, 0) }, false, "(84) w0 = -w0\n" },
		{ { BPF_STX_MEM(BPF_DW, 10, 1, -8) }, false, "(7b) *(u64 *)(r10 -8) = r1\n" },
		{ { BPF_STX_XADD(BPF_W, 1, 2, 0) }, false, "(c3) lock *(u32 *)(r1 +0) += r2\n" },
		{ { BPF_ST_MEM(BPF_H, 10, -4, 7) }, false, "(6a) *(u16 *)(r10 -4) = 7\n" },
		{ { BPF_ST_NOSPEC() }, false, "(c2) nospec\n" },
		{ { BPF_LDX_MEM(BPF_B, 0, 6, 4) }, false, "(71) r0 = *(u8 *)(r6 +4)\n" },
		{ { bpf_make_insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14) }, false, "(30) r0 = *(u8 *)skb[14]\n" },
		{ { bpf_make_insn(BPF_LD | BPF_IND | BPF_W, 0, 3, 0, 2) }, false, "(40) r0 = *(u32 *)skb[r3 + 2]\n" },
	};
	struct print_buf buf;
	const struct bpf_insn_cbs cbs = { print_to_buf, nullptr, nullptr, &buf };
	for (const auto &c : cases) {
		buf.text[0] = 0;
		print_bpf_insn(&cbs, c.insn, c.leaks);
		if (strcmp(buf.text, c.want))
			ktest_fail(t, __FILE__, __LINE__, "printed \"%s\", want \"%s\"", buf.text, c.want);
	}
	KEXPECT_STREQ(t, func_id_name(BPF_FUNC_map_lookup_elem), "bpf_map_lookup_elem");
	KEXPECT_STREQ(t, func_id_name(-1), "unknown");
	KEXPECT_EQ(t, (int)BPF_FUNC_spin_unlock, 94);
}

KTEST_SUITE(bpf_core,
	    KTEST_CASE(bpf_opcode_table),
	    KTEST_CASE(bpf_sha1_vector),
	    KTEST_CASE(bpf_tag),
	    KTEST_CASE(bpf_patch_adjusts_branches),
	    KTEST_CASE(bpf_patch_range_refused),
	    KTEST_CASE(bpf_prog_arrays),
	    KTEST_CASE(bpf_insn_printer));
