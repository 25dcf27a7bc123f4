/*
 * Classic filters: checking a classic program, converting it into BPF instructions and creating
 * a runnable (compiled) program from it.
 *
 * The classic machine maps onto BPF registers as: A = R0 (also the return value), X = R7, the
 * context = R6 (copied from R1 in the prologue), temporary = R2, and scratch word M[k] = the
 * 32-bit stack slot at R10 - (4k + 4). This kernel has no packet buffers yet, so the packet
 * loads and the packet-property (ancillary) loads that read a packet are checked but cannot be
 * converted: a program using them is refused with -EINVAL at conversion.
 */
#include <quarn/filter.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/smp.h>
#include <uapi/quarn/errno.h>

constexpr u8 BPF_REG_A = BPF_REG_0;
constexpr u8 BPF_REG_X = BPF_REG_7;
constexpr u8 BPF_REG_TMP = BPF_REG_2;
constexpr u8 BPF_REG_CTX = BPF_REG_6;
constexpr u8 BPF_REG_ARG1 = BPF_REG_1;
constexpr u8 BPF_REG_ARG2 = BPF_REG_2;
constexpr u8 BPF_REG_ARG3 = BPF_REG_3;

u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64)
{
	return raw_smp_processor_id();
}

/* The immediate of a call instruction to helper fn. */
static s32 bpf_call_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return (s32)((u64)fn - (u64)__bpf_call_base);
}

/* ---- The classic check ---- */

/* A program is present and its length is within the limits; the pointer is only tested for null. */
template <typename FilterPtr>
static bool bpf_check_basics_ok(FilterPtr filter, unsigned int flen)
{
	return filter && flen > 0 && flen <= BPF_MAXINSNS;
}

namespace {
struct classic_codes {
	bool ok[0xb2];
	constexpr classic_codes() : ok{}
	{
		constexpr u16 codes[] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c,
			       0x44, 0x4c, 0x54, 0x5c, 0x64, 0x6c, 0x74, 0x7c, 0x94, 0x9c, 0xa4, 0xac,
			       0x84, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16,
			       0x07, 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81,
			       0xb1 };
		for (u16 c : codes)
			ok[c] = true;
	}
};
constexpr classic_codes classic_allowed;
} // namespace

static bool chk_code_allowed(u16 code)
{
	return code < sizeof(classic_allowed.ok) && classic_allowed.ok[code];
}

static bool bpf_anc_helper(u32 k)
{
	u32 n = k - (u32)SKF_AD_OFF;
	return n < SKF_AD_MAX && n % 4 == 0;
}

/* A scratch word may be read only where every path to the read has written it. */
static int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	u16 *masks, memvalid = 0;
	int ret = 0;

	masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return -ENOMEM;
	memset(masks, 0xff, flen * sizeof(*masks));

	for (unsigned int pc = 0; pc < flen; pc++) {
		memvalid &= masks[pc];
		switch (filter[pc].code) {
		case BPF_ST:
		case BPF_STX:
			memvalid |= (1 << filter[pc].k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(memvalid & (1 << filter[pc].k))) {
				ret = -EINVAL;
				goto out;
			}
			break;
		case BPF_JMP | BPF_JA:
			masks[pc + 1 + filter[pc].k] &= memvalid;
			memvalid = ~0;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			masks[pc + 1 + filter[pc].jt] &= memvalid;
			masks[pc + 1 + filter[pc].jf] &= memvalid;
			memvalid = ~0;
			break;
		}
	}
out:
	kfree(masks);
	return ret;
}

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	if (!bpf_check_basics_ok(filter, flen))
		return -EINVAL;

	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *ftest = &filter[pc];

		if (!chk_code_allowed(ftest->code))
			return -EINVAL;

		switch (ftest->code) {
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			if (ftest->k == 0)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
			if (ftest->k >= 32)
				return -EINVAL;
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JA:
			/* Compared in 64 bits: k near 2^32 must not wrap into range. */
			if ((u64)ftest->k >= (u64)flen - pc - 1)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			if (pc + 1 + ftest->jt >= flen || pc + 1 + ftest->jf >= flen)
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			if (ftest->k >= (u32)SKF_AD_OFF && !bpf_anc_helper(ftest->k))
				return -EINVAL;
			break;
		}
	}

	switch (filter[flen - 1].code) {
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
		return check_load_and_stores(filter, flen);
	}
	return -EINVAL;
}

/* ---- Conversion ---- */

/* Ancillary loads that do not read a packet; false for every other offset. */
static bool convert_bpf_extensions(const struct sock_filter *fp, struct bpf_insn **insnp)
{
	struct bpf_insn *insn = *insnp;

	switch (fp->k) {
	case (u32)(SKF_AD_OFF + SKF_AD_CPU):
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG1, BPF_REG_CTX);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG2, BPF_REG_A);
		*insn++ = BPF_MOV64_REG(BPF_REG_ARG3, BPF_REG_X);
		*insn = BPF_EMIT_CALL_IMM(bpf_call_imm(bpf_get_raw_cpu_id));
		break;
	case (u32)(SKF_AD_OFF + SKF_AD_ALU_XOR_X):
		*insn = BPF_ALU32_REG(BPF_XOR, BPF_REG_A, BPF_REG_X);
		break;
	default:
		return false;
	}
	*insnp = insn;
	return true;
}

/*
 * Convert classic program prog[0..len) into BPF instructions. Without new_prog only the length
 * is computed (*new_len, *seen_ld_abs); with it the instructions are written, in passes until the
 * jump offsets settle.
 */
int bpf_convert_filter(struct sock_filter *prog, int len, struct bpf_prog *new_prog, int *new_len,
		       bool *seen_ld_abs)
{
	struct bpf_insn *first_insn = nullptr;
	int *addrs = nullptr;
	int new_flen = 0, pass = 0;

	if (len <= 0 || len > (int)BPF_MAXINSNS)
		return -EINVAL;

	if (new_prog) {
		first_insn = new_prog->insnsi;
		addrs = (int *)kcalloc(len, sizeof(*addrs), GFP_KERNEL | __GFP_NOWARN);
		if (!addrs)
			return -ENOMEM;
	}

do_pass:
	int pos = 0; /* instructions emitted so far */
	if (new_prog) {
		first_insn[pos++] = BPF_ALU32_REG(BPF_XOR, BPF_REG_A, BPF_REG_A);
		first_insn[pos++] = BPF_ALU32_REG(BPF_XOR, BPF_REG_X, BPF_REG_X);
		first_insn[pos++] = BPF_MOV64_REG(BPF_REG_CTX, BPF_REG_ARG1);
		/* Packet loads are refused below, so the packet-data prologue is never needed. */
		WARN_ON_ONCE(*seen_ld_abs);
	} else {
		pos += 3;
	}

	for (int i = 0; i < len; i++) {
		const struct sock_filter *fp = &prog[i];
		struct bpf_insn tmp_insns[32] = {};
		struct bpf_insn *insn = tmp_insns;
		int target;
		u8 bpf_src;

		if (addrs)
			addrs[i] = pos;

/* Point insn at target (a classic index), counting from insn's own slot. */
#define BPF_EMIT_JMP                                                                   \
	do {                                                                           \
		if (target >= len || target < 0)                                       \
			goto err;                                                      \
		s32 off = addrs ? addrs[target] - addrs[i] - 1 : 0;                    \
		off -= insn - tmp_insns;                                               \
		if (off < S16_MIN || off > S16_MAX)                                    \
			goto err;                                                      \
		insn->off = (s16)off;                                                  \
	} while (0)

		switch (fp->code) {
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_X:
		case BPF_ALU | BPF_MOD | BPF_K:
		case BPF_ALU | BPF_NEG:
			/* A division or modulo by X = 0 ends the program with 0. */
			if (fp->code == (BPF_ALU | BPF_DIV | BPF_X) ||
			    fp->code == (BPF_ALU | BPF_MOD | BPF_X)) {
				*insn++ = BPF_MOV32_REG(BPF_REG_X, BPF_REG_X);
				*insn++ = BPF_JMP_IMM(BPF_JNE, BPF_REG_X, 0, 2);
				*insn++ = BPF_ALU32_REG(BPF_XOR, BPF_REG_A, BPF_REG_A);
				*insn++ = BPF_EXIT_INSN();
			}
			*insn = bpf_make_insn((u8)fp->code, BPF_REG_A, BPF_REG_X, 0, (s32)fp->k);
			break;

		case BPF_LD | BPF_ABS | BPF_W:
		case BPF_LD | BPF_ABS | BPF_H:
		case BPF_LD | BPF_ABS | BPF_B:
			if (convert_bpf_extensions(fp, &insn))
				break;
			goto err; /* a packet load */

		case BPF_LD | BPF_IND | BPF_W:
		case BPF_LD | BPF_IND | BPF_H:
		case BPF_LD | BPF_IND | BPF_B:
		case BPF_LDX | BPF_MSH | BPF_B:
		case BPF_LD | BPF_W | BPF_LEN:
		case BPF_LDX | BPF_W | BPF_LEN:
			goto err; /* packet loads */

		case BPF_JMP | BPF_JA:
			target = i + (int)fp->k + 1;
			insn->code = (u8)fp->code;
			BPF_EMIT_JMP;
			break;

		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
			if (BPF_SRC(fp->code) == BPF_K && (s32)fp->k < 0) {
				/* Through R2, so the compare stays unsigned on the 32-bit constant. */
				*insn++ = BPF_MOV32_IMM(BPF_REG_TMP, (s32)fp->k);
				insn->dst_reg = BPF_REG_A;
				insn->src_reg = BPF_REG_TMP;
				bpf_src = BPF_X;
			} else {
				insn->dst_reg = BPF_REG_A;
				insn->imm = (s32)fp->k;
				bpf_src = BPF_SRC(fp->code);
				insn->src_reg = bpf_src == BPF_X ? BPF_REG_X : 0;
			}

			if (fp->jf == 0) {
				insn->code = BPF_JMP | BPF_OP(fp->code) | bpf_src;
				target = i + fp->jt + 1;
				BPF_EMIT_JMP;
				break;
			}
			if (fp->jt == 0 && BPF_OP(fp->code) != BPF_JSET) {
				u8 inv = BPF_OP(fp->code) == BPF_JEQ ? BPF_JNE :
					 BPF_OP(fp->code) == BPF_JGT ? BPF_JLE : BPF_JLT;
				insn->code = BPF_JMP | inv | bpf_src;
				target = i + fp->jf + 1;
				BPF_EMIT_JMP;
				break;
			}
			target = i + fp->jt + 1;
			insn->code = BPF_JMP | BPF_OP(fp->code) | bpf_src;
			BPF_EMIT_JMP;
			insn++;
			insn->code = BPF_JMP | BPF_JA;
			target = i + fp->jf + 1;
			BPF_EMIT_JMP;
			break;

		case BPF_RET | BPF_A:
		case BPF_RET | BPF_K:
			if (BPF_RVAL(fp->code) == BPF_K)
				*insn++ = BPF_MOV32_IMM(BPF_REG_0, (s32)fp->k);
			*insn = BPF_EXIT_INSN();
			break;

		case BPF_ST:
		case BPF_STX: {
			int stack_off = fp->k * 4 + 4;
			*insn = BPF_STX_MEM(BPF_W, BPF_REG_FP,
					    BPF_CLASS(fp->code) == BPF_ST ? BPF_REG_A : BPF_REG_X,
					    (s16)-stack_off);
			if (new_prog && new_prog->aux->stack_depth < (u32)stack_off)
				new_prog->aux->stack_depth = stack_off;
			break;
		}

		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM: {
			int stack_off = fp->k * 4 + 4;
			*insn = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					    BPF_REG_FP, (s16)-stack_off);
			break;
		}

		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
			*insn = BPF_MOV32_IMM(BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					      (s32)fp->k);
			break;

		case BPF_MISC | BPF_TAX:
			*insn = BPF_MOV64_REG(BPF_REG_X, BPF_REG_A);
			break;
		case BPF_MISC | BPF_TXA:
			*insn = BPF_MOV64_REG(BPF_REG_A, BPF_REG_X);
			break;

		case BPF_LDX_CTX_W:
			/* A = 32-bit word of the context record at k (from a translation callback). */
			if (fp->k > (u32)S16_MAX)
				goto err;
			*insn = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_CTX, (s16)fp->k);
			break;

		default:
			goto err;
		}
#undef BPF_EMIT_JMP

		insn++;
		if (new_prog)
			memcpy(first_insn + pos, tmp_insns, sizeof(*insn) * (insn - tmp_insns));
		pos += insn - tmp_insns;
	}

	if (!new_prog) {
		*new_len = pos;
		return 0;
	}

	pass++;
	if (new_flen != pos) {
		new_flen = pos;
		if (pass > 2)
			goto err;
		goto do_pass;
	}

	kfree(addrs);
	BUG_ON(*new_len != new_flen);
	return 0;
err:
	kfree(addrs);
	return -EINVAL;
}

/* ---- Creating programs ---- */

int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);

	struct sock_fprog_kern *fkprog = (struct sock_fprog_kern *)kmalloc(sizeof(struct sock_fprog_kern), GFP_KERNEL);
	if (!fkprog)
		return -ENOMEM;
	fkprog->len = fprog->len;
	fkprog->filter = (struct sock_filter *)kmemdup(fp->insns, fsize, GFP_KERNEL | __GFP_NOWARN);
	if (!fkprog->filter) {
		kfree(fkprog);
		return -ENOMEM;
	}
	fp->orig_prog = fkprog;
	return 0;
}

static void bpf_release_orig_filter(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;

	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
		fp->orig_prog = nullptr;
	}
}

void __bpf_prog_release(struct bpf_prog *prog)
{
	bpf_release_orig_filter(prog);
	bpf_prog_free(prog);
}

/* Consumes fp: on any error it is released. */
static struct bpf_prog *bpf_migrate_filter(struct bpf_prog *fp)
{
	int err, new_len, old_len = fp->len;
	bool seen_ld_abs = false;

	auto *old_prog = (struct sock_filter *)kmemdup(fp->insns, old_len * sizeof(struct sock_filter),
						       GFP_KERNEL | __GFP_NOWARN);
	if (!old_prog) {
		err = -ENOMEM;
		goto out_err;
	}

	err = bpf_convert_filter(old_prog, old_len, nullptr, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;

	{
		struct bpf_prog *old_fp = fp;
		fp = bpf_prog_realloc(old_fp, bpf_prog_size(new_len), 0);
		if (!fp) {
			fp = old_fp;
			err = -ENOMEM;
			goto out_err_free;
		}
	}
	fp->len = new_len;
	err = bpf_convert_filter(old_prog, old_len, fp, &new_len, &seen_ld_abs);
	if (err)
		goto out_err_free;

	fp = bpf_prog_select_runtime(fp, &err);
	if (err)
		goto out_err_free;
	kfree(old_prog);
	return fp;

out_err_free:
	kfree(old_prog);
out_err:
	__bpf_prog_release(fp);
	return ERR_PTR<struct bpf_prog>(err);
}

struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp, bpf_aux_classic_check_t trans)
{
	int err;

	fp->bpf_func = nullptr;
	fp->jited = 0;

	err = bpf_check_classic(fp->insns, fp->len);
	if (err) {
		__bpf_prog_release(fp);
		return ERR_PTR<struct bpf_prog>(err);
	}
	if (trans) {
		err = trans(fp->insns, fp->len);
		if (err) {
			__bpf_prog_release(fp);
			return ERR_PTR<struct bpf_prog>(err);
		}
	}
	bpf_jit_compile(fp);
	if (!fp->jited)
		fp = bpf_migrate_filter(fp);
	return fp;
}

int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog)
{
	if (!bpf_check_basics_ok(fprog->filter, fprog->len))
		return -EINVAL;

	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, fprog->len * sizeof(struct sock_filter));
	fp->len = fprog->len;
	fp->orig_prog = nullptr;

	fp = bpf_prepare_filter(fp, nullptr);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog,
			      bpf_aux_classic_check_t trans, bool save_orig)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);

	if (!bpf_check_basics_ok(fprog->filter, fprog->len))
		return -EINVAL;

	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, fprog->filter, fsize)) {
		__bpf_prog_free(fp);
		return -EFAULT;
	}
	fp->len = fprog->len;
	fp->orig_prog = nullptr;

	if (save_orig) {
		int err = bpf_prog_store_orig_filter(fp, fprog);
		if (err) {
			__bpf_prog_free(fp);
			return -ENOMEM;
		}
	}

	fp = bpf_prepare_filter(fp, trans);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

void bpf_prog_destroy(struct bpf_prog *fp)
{
	__bpf_prog_release(fp);
}
