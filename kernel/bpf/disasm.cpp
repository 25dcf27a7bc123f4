/* The textual form of BPF instructions (as the verifier log shows them) and the names of helpers. */
#include <quarn/bpf_insn.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>

#define __BPF_NAME_FN(x) "bpf_" #x,
static const char *const func_id_str[] = { __BPF_FUNC_MAPPER(__BPF_NAME_FN) };
#undef __BPF_NAME_FN
static_assert(ARRAY_SIZE(func_id_str) == __BPF_FUNC_MAX_ID, "one name per helper id");

const char *func_id_name(int id)
{
	if (id >= 0 && id < __BPF_FUNC_MAX_ID && func_id_str[id])
		return func_id_str[id];
	return "unknown";
}

static const char *const bpf_class_string[8] = { "ld", "ldx", "st", "stx", "alu", "jmp", "jmp32", "alu64" };

static const char *const bpf_alu_string[16] = {
	"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian",
	nullptr, nullptr,
};

static const char *const bpf_ldst_string[] = { "u32", "u16", "u8", "u64" };

static const char *const bpf_jmp_string[16] = {
	"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit", "<", "<=", "s<", "s<=",
	nullptr, nullptr,
};

static const char *ldst_size(u8 code)
{
	return bpf_ldst_string[BPF_SIZE(code) >> 3];
}

static void print_bpf_end_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	cbs->cb_print(cbs->private_data, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg,
		      BPF_SRC(insn->code) == BPF_TO_BE ? "be" : "le", insn->imm, insn->dst_reg);
}

static const char *print_call_pcrel(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn,
				    char *buff, size_t len)
{
	if (cbs && cbs->cb_call)
		return cbs->cb_call(cbs->private_data, insn);
	snprintf(buff, len, "%+d", insn->imm);
	return buff;
}

static const char *print_call_helper(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	if (insn->imm >= 0 && insn->imm < __BPF_FUNC_MAX_ID && func_id_str[insn->imm])
		return func_id_str[insn->imm];
	if (cbs && cbs->cb_call)
		return cbs->cb_call(cbs->private_data, insn);
	return "unknown";
}

void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	const bpf_insn_print_t verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);
	char w = (cls == BPF_ALU || cls == BPF_JMP32) ? 'w' : 'r';

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		if (BPF_OP(insn->code) == BPF_END) {
			if (cls == BPF_ALU64)
				verbose(priv, "BUG_alu64_%02x\n", insn->code);
			else
				print_bpf_end_insn(cbs, insn);
		} else if (BPF_OP(insn->code) == BPF_NEG) {
			verbose(priv, "(%02x) %c%d = -%c%d\n", insn->code, w, insn->dst_reg, w, insn->dst_reg);
		} else if (BPF_SRC(insn->code) == BPF_X) {
			verbose(priv, "(%02x) %c%d %s %c%d\n", insn->code, w, insn->dst_reg,
				bpf_alu_string[BPF_OP(insn->code) >> 4], w, insn->src_reg);
		} else {
			verbose(priv, "(%02x) %c%d %s %d\n", insn->code, w, insn->dst_reg,
				bpf_alu_string[BPF_OP(insn->code) >> 4], insn->imm);
		}
	} else if (cls == BPF_STX) {
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose(priv, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, ldst_size(insn->code),
				insn->dst_reg, insn->off, insn->src_reg);
		else if (BPF_MODE(insn->code) == BPF_XADD)
			verbose(priv, "(%02x) lock *(%s *)(r%d %+d) += r%d\n", insn->code,
				ldst_size(insn->code), insn->dst_reg, insn->off, insn->src_reg);
		else
			verbose(priv, "BUG_%02x\n", insn->code);
	} else if (cls == BPF_ST) {
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose(priv, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code, ldst_size(insn->code),
				insn->dst_reg, insn->off, insn->imm);
		else if (BPF_MODE(insn->code) == BPF_NOSPEC)
			verbose(priv, "(%02x) nospec\n", insn->code);
		else
			verbose(priv, "BUG_st_%02x\n", insn->code);
	} else if (cls == BPF_LDX) {
		if (BPF_MODE(insn->code) != BPF_MEM) {
			verbose(priv, "BUG_ldx_%02x\n", insn->code);
			return;
		}
		verbose(priv, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg,
			ldst_size(insn->code), insn->src_reg, insn->off);
	} else if (cls == BPF_LD) {
		if (BPF_MODE(insn->code) == BPF_ABS) {
			verbose(priv, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code, ldst_size(insn->code),
				insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IND) {
			verbose(priv, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code,
				ldst_size(insn->code), insn->src_reg, insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW) {
			/* A map address is never shown to a loader that may not see kernel addresses. */
			bool is_ptr = insn->src_reg == BPF_IMM64_MAP_FD || insn->src_reg == BPF_IMM64_MAP_VALUE;
			u64 imm = ((u64)(u32)insn[1].imm << 32) | (u32)insn[0].imm;
			char tmp[64];

			if (is_ptr && !allow_ptr_leaks)
				imm = 0;
			const char *text;
			if (cbs->cb_imm) {
				text = cbs->cb_imm(priv, insn, imm);
			} else {
				snprintf(tmp, sizeof(tmp), "0x%llx", (unsigned long long)imm);
				text = tmp;
			}
			verbose(priv, "(%02x) r%d = %s\n", insn->code, insn->dst_reg, text);
		} else {
			verbose(priv, "BUG_ld_%02x\n", insn->code);
		}
	} else if (cls == BPF_JMP32 || cls == BPF_JMP) {
		u8 opcode = BPF_OP(insn->code);

		if (opcode == BPF_CALL) {
			char tmp[64];
			if (insn->src_reg == BPF_CALL_SUBPROG)
				verbose(priv, "(%02x) call pc%s\n", insn->code,
					print_call_pcrel(cbs, insn, tmp, sizeof(tmp)));
			else
				verbose(priv, "(%02x) call %s#%d\n", insn->code, print_call_helper(cbs, insn),
					insn->imm);
		} else if (insn->code == (BPF_JMP | BPF_JA)) {
			verbose(priv, "(%02x) goto pc%+d\n", insn->code, insn->off);
		} else if (insn->code == (BPF_JMP | BPF_EXIT)) {
			verbose(priv, "(%02x) exit\n", insn->code);
		} else if (BPF_SRC(insn->code) == BPF_X) {
			verbose(priv, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, w, insn->dst_reg,
				bpf_jmp_string[opcode >> 4], w, insn->src_reg, insn->off);
		} else {
			verbose(priv, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, w, insn->dst_reg,
				bpf_jmp_string[opcode >> 4], (u32)insn->imm, insn->off);
		}
	} else {
		verbose(priv, "(%02x) %s\n", insn->code, bpf_class_string[cls]);
	}
}
