/*
 * Table-driven x86 instruction decoder. Each step decodes the steps it depends on first, reads
 * only inside [kaddr, end_kaddr), and marks its field as got; a step that runs out of bytes
 * returns with its field not got, so a truncated instruction never reports a length.
 */
#include <quarn/string.h>
#include <asm/insn.h>

namespace {

bool validate_next(const struct insn *insn, unsigned int n)
{
	return insn->next_byte + n <= insn->end_kaddr;
}

template <typename T> bool peek_at(const struct insn *insn, unsigned int off, T *out)
{
	if (!validate_next(insn, off + sizeof(T)))
		return false;
	__builtin_memcpy(out, insn->next_byte + off, sizeof(T));
	return true;
}

template <typename T> bool get_next(struct insn *insn, T *out)
{
	if (!peek_at(insn, 0, out))
		return false;
	insn->next_byte += sizeof(T);
	return true;
}

} // namespace

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;
	memset(insn, 0, sizeof(*insn));
	insn->kaddr = (const insn_byte_t *)kaddr;
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

void insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	if (prefixes->got)
		return;

	insn_byte_t b, lb = 0;
	int nb = 0;
	while (peek_at(insn, 0, &b) && inat_is_legacy_prefix(inat_get_opcode_attribute(b))) {
		insn_attr_t attr = inat_get_opcode_attribute(b);
		bool seen = false;
		for (int i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				seen = true;
		if (!seen) {
			if (nb == 4)
				break; /* a fifth distinct prefix: invalid, leave it unconsumed */
			prefixes->bytes[nb++] = b;
			if (inat_is_address_size_prefix(attr)) {
				if (insn->x86_64)
					insn->addr_bytes ^= 12; /* 8 <-> 4 */
				else
					insn->addr_bytes ^= 6; /* 4 <-> 2 */
			} else if (inat_is_operand_size_prefix(attr)) {
				insn->opnd_bytes ^= 6; /* 4 <-> 2 */
			}
		}
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
	}
	/* Keep the last prefix in bytes[3], swapping it with whatever that slot held. */
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			b = prefixes->bytes[3];
			for (int i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = b;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64 && peek_at(insn, 0, &b) && inat_is_rex_prefix(inat_get_opcode_attribute(b))) {
		insn->rex_prefix.value = b;
		insn->rex_prefix.nbytes = 1;
		insn->next_byte++;
		if (X86_REX_W(b))
			insn->opnd_bytes = 8;
	}
	insn->rex_prefix.got = 1;

	if (peek_at(insn, 0, &b) && inat_is_vex_prefix(inat_get_opcode_attribute(b))) {
		insn_attr_t attr = inat_get_opcode_attribute(b);
		insn_byte_t b2;
		if (!peek_at(insn, 1, &b2))
			goto vex_done; /* no room for a VEX prefix: leave it to the opcode step */
		/* Outside 64-bit mode these bytes are LES/LDS/BOUND unless ModRM.mod would be 3. */
		if (!insn->x86_64 && (b2 & 0xc0) != 0xc0)
			goto vex_done;
		insn->vex_prefix.bytes[0] = b;
		insn->vex_prefix.bytes[1] = b2;
		if (inat_is_evex_prefix(attr)) {
			insn_byte_t b3, b4;
			if (!peek_at(insn, 2, &b3) || !peek_at(insn, 3, &b4))
				return;
			insn->vex_prefix.bytes[2] = b3;
			insn->vex_prefix.bytes[3] = b4;
			insn->vex_prefix.nbytes = 4;
			insn->next_byte += 4;
			if (insn->x86_64 && X86_VEX_W(b3))
				insn->opnd_bytes = 8;
		} else if (inat_is_vex3_prefix(attr)) {
			insn_byte_t b3;
			if (!peek_at(insn, 2, &b3))
				return;
			insn->vex_prefix.bytes[2] = b3;
			insn->vex_prefix.nbytes = 3;
			insn->next_byte += 3;
			if (insn->x86_64 && X86_VEX_W(b3))
				insn->opnd_bytes = 8;
		} else {
			/* Spread the 2-byte form so W, vvvv, L and pp read as in the 3-byte one. */
			insn->vex_prefix.bytes[2] = b2 & 0x7f;
			insn->vex_prefix.nbytes = 2;
			insn->next_byte += 2;
		}
	}
vex_done:
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
}

void insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	if (opcode->got)
		return;
	if (!insn->prefixes.got)
		insn_get_prefixes(insn);
	if (!insn->prefixes.got)
		return;

	insn_byte_t op;
	if (!get_next(insn, &op))
		return;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		insn_byte_t m = insn_vex_m_bits(insn);
		insn_byte_t p = insn_vex_p_bits(insn);
		insn->attr = inat_get_avx_attribute(op, m, p);
		if ((inat_must_evex(insn->attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr)))
			insn->attr = 0; /* this opcode cannot be VEX/EVEX encoded */
		opcode->got = 1;
		return;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!get_next(insn, &op))
			return;
		opcode->bytes[opcode->nbytes++] = op;
		insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr))
		insn->attr = 0; /* needs a VEX/EVEX prefix it does not have */
	opcode->got = 1;
}

void insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;
	if (modrm->got)
		return;
	if (!insn->opcode.got)
		insn_get_opcode(insn);
	if (!insn->opcode.got)
		return;

	if (inat_has_modrm(insn->attr)) {
		insn_byte_t mod;
		if (!get_next(insn, &mod))
			return;
		modrm->value = mod;
		modrm->nbytes = 1;
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(insn->attr))
				insn->attr = 0;
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
}

int insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return 0;
	if (!insn->modrm.got)
		insn_get_modrm(insn);
	return insn->modrm.nbytes && (insn->modrm.value & 0xc7) == 0x5;
}

void insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return;
	if (!insn->modrm.got)
		insn_get_modrm(insn);
	if (!insn->modrm.got)
		return;
	if (insn->modrm.nbytes) {
		insn_byte_t modrm = (insn_byte_t)insn->modrm.value;
		if (insn->addr_bytes != 2 && X86_MODRM_MOD(modrm) != 3 && X86_MODRM_RM(modrm) == 4) {
			insn_byte_t sib;
			if (!get_next(insn, &sib))
				return;
			insn->sib.value = sib;
			insn->sib.nbytes = 1;
		}
	}
	insn->sib.got = 1;
}

void insn_get_displacement(struct insn *insn)
{
	if (insn->displacement.got)
		return;
	if (!insn->sib.got)
		insn_get_sib(insn);
	if (!insn->sib.got)
		return;
	if (insn->modrm.nbytes) {
		insn_byte_t modrm = (insn_byte_t)insn->modrm.value;
		int mod = X86_MODRM_MOD(modrm), rm = X86_MODRM_RM(modrm);
		int base = X86_SIB_BASE(insn->sib.value);
		struct insn_field *d = &insn->displacement;
		if (mod == 3)
			; /* register operand */
		else if (mod == 1) {
			s8 v;
			if (!get_next(insn, &v))
				return;
			d->value = v;
			d->nbytes = 1;
		} else if (insn->addr_bytes == 2) {
			if (mod == 2 || (mod == 0 && rm == 6)) {
				s16 v;
				if (!get_next(insn, &v))
					return;
				d->value = v;
				d->nbytes = 2;
			}
		} else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && base == 5)) {
			s32 v;
			if (!get_next(insn, &v))
				return;
			d->value = v;
			d->nbytes = 4;
		}
	}
	insn->displacement.got = 1;
}

namespace {

/* Memory offset of address size (the moffs forms of mov). */
bool get_moffset(struct insn *insn)
{
	switch (insn->addr_bytes) {
	case 2: {
		s16 v;
		if (!get_next(insn, &v))
			return false;
		insn->moffset1.value = v;
		insn->moffset1.nbytes = 2;
		break;
	}
	case 4: {
		s32 v;
		if (!get_next(insn, &v))
			return false;
		insn->moffset1.value = v;
		insn->moffset1.nbytes = 4;
		break;
	}
	case 8: {
		s32 lo, hi;
		if (!validate_next(insn, 8) || !get_next(insn, &lo) || !get_next(insn, &hi))
			return false;
		insn->moffset1.value = lo;
		insn->moffset1.nbytes = 4;
		insn->moffset2.value = hi;
		insn->moffset2.nbytes = 4;
		break;
	}
	default:
		return false;
	}
	insn->moffset1.got = insn->moffset2.got = 1;
	return true;
}

template <typename T> bool get_imm(struct insn *insn, struct insn_field *f)
{
	T v;
	if (!get_next(insn, &v))
		return false;
	f->value = v;
	f->nbytes = sizeof(T);
	return true;
}

bool get_imm64(struct insn *insn)
{
	if (!validate_next(insn, 8))
		return false;
	return get_imm<s32>(insn, &insn->immediate1) && get_imm<s32>(insn, &insn->immediate2);
}

} // namespace

void insn_get_immediate(struct insn *insn)
{
	if (insn->immediate.got)
		return;
	if (!insn->displacement.got)
		insn_get_displacement(insn);
	if (!insn->displacement.got)
		return;

	if (inat_has_moffset(insn->attr)) {
		if (!get_moffset(insn))
			return;
		goto done;
	}
	if (!inat_has_immediate(insn->attr))
		goto done;

	switch (inat_immediate_size(insn->attr)) {
	case INAT_IMM_BYTE:
		if (!get_imm<s8>(insn, &insn->immediate))
			return;
		break;
	case INAT_IMM_WORD:
		if (!get_imm<s16>(insn, &insn->immediate))
			return;
		break;
	case INAT_IMM_DWORD:
		if (!get_imm<s32>(insn, &insn->immediate))
			return;
		break;
	case INAT_IMM_QWORD:
		if (!get_imm64(insn))
			return;
		break;
	case INAT_IMM_PTR: /* offset then a 16-bit selector; there is no 16:64 form */
		if (insn->opnd_bytes == 2) {
			if (!validate_next(insn, 4) || !get_imm<s16>(insn, &insn->immediate1))
				return;
		} else if (insn->opnd_bytes == 4) {
			if (!validate_next(insn, 6) || !get_imm<s32>(insn, &insn->immediate1))
				return;
		} else {
			return;
		}
		if (!get_imm<s16>(insn, &insn->immediate2))
			return;
		break;
	case INAT_IMM_VWORD32:
		if (insn->opnd_bytes == 2) {
			if (!get_imm<s16>(insn, &insn->immediate))
				return;
		} else if (!get_imm<s32>(insn, &insn->immediate)) {
			return;
		}
		break;
	case INAT_IMM_VWORD:
		if (insn->opnd_bytes == 2) {
			if (!get_imm<s16>(insn, &insn->immediate))
				return;
		} else if (insn->opnd_bytes == 4) {
			if (!get_imm<s32>(insn, &insn->immediate))
				return;
		} else if (!get_imm64(insn)) {
			return;
		}
		break;
	default:
		return; /* unknown kind: leave the immediates undecoded */
	}
	if (inat_has_second_immediate(insn->attr)) {
		if (!get_imm<s8>(insn, &insn->immediate2))
			return;
	}
done:
	insn->immediate.got = 1;
	insn->immediate2.got = 1;
}

void insn_get_length(struct insn *insn)
{
	if (insn->length)
		return;
	if (!insn->immediate.got)
		insn_get_immediate(insn);
	if (!insn->immediate.got)
		return;
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
}
