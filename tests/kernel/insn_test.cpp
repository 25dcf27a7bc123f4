/* Tests of the x86 instruction decoder: a table of encodings, prefix rules, truncation, and the kernel's own text. */
#include <quarn/ktest.h>
#include <asm/insn.h>
#include <asm/sections.h>
#include <quarn/string.h>

namespace {

struct decode_case {
	const char *what;
	u8 bytes[16];
	u8 len;      /* bytes of the buffer given to the decoder */
	bool x86_64;
	u8 length;   /* expected decoded length, 0 for none */
	u8 opnd_bytes, addr_bytes;
	u8 modrm_nbytes, sib_nbytes, disp_nbytes;
	s32 disp;
	u8 imm_nbytes;
	s32 imm;
};

const decode_case cases[] = {
	/* what, bytes, len, 64, length, opnd, addr, modrm, sib, disp#, disp, imm#, imm */
	{ "nop", { 0x90 }, 1, true, 1, 4, 8, 0, 0, 0, 0, 0, 0 },
	{ "add r/m", { 0x01, 0xd8 }, 2, true, 2, 4, 8, 1, 0, 0, 0, 0, 0 },
	{ "add al,ib", { 0x04, 0x7f }, 2, true, 2, 4, 8, 0, 0, 0, 0, 1, 0x7f },
	{ "add eax,iz", { 0x05, 0x78, 0x56, 0x34, 0x12 }, 5, true, 5, 4, 8, 0, 0, 0, 0, 4, 0x12345678 },
	{ "add ax,iw", { 0x66, 0x05, 0x34, 0x12 }, 4, true, 4, 2, 8, 0, 0, 0, 0, 2, 0x1234 },
	{ "mov r,[rsp+8] sib", { 0x8b, 0x44, 0x24, 0x08 }, 4, true, 4, 4, 8, 1, 1, 1, 8, 0, 0 },
	{ "mov r,[disp32] sib base 5", { 0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00 }, 7, true, 7, 4, 8, 1, 1, 4, 0x1000, 0, 0 },
	{ "mov r,[rip+disp32]", { 0x48, 0x8b, 0x05, 0xf0, 0xff, 0xff, 0xff }, 7, true, 7, 8, 8, 1, 0, 4, -16, 0, 0 },
	{ "disp8 sign-extends", { 0x8b, 0x40, 0x80 }, 3, true, 3, 4, 8, 1, 0, 1, -128, 0, 0 },
	{ "mov rax,imm64", { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 }, 10, true, 10, 8, 8, 0, 0, 0, 0, 4, 0x04030201 },
	{ "mov eax,imm32", { 0xb8, 1, 2, 3, 4 }, 5, true, 5, 4, 8, 0, 0, 0, 0, 4, 0x04030201 },
	{ "mov rax,simm32 (c7)", { 0x48, 0xc7, 0xc0, 0xff, 0xff, 0xff, 0xff }, 7, true, 7, 8, 8, 1, 0, 0, 0, 4, -1 },
	{ "movw $imm,(rax)", { 0x66, 0xc7, 0x00, 0x34, 0x12 }, 5, true, 5, 2, 8, 1, 0, 0, 0, 2, 0x1234 },
	{ "call rel32 (64-bit default)", { 0xe8, 0x10, 0, 0, 0 }, 5, true, 5, 8, 8, 0, 0, 0, 0, 4, 0x10 },
	{ "jmp rel8", { 0xeb, 0xfe }, 2, true, 2, 8, 8, 0, 0, 0, 0, 1, -2 },
	{ "jcc rel32", { 0x0f, 0x84, 0, 1, 0, 0 }, 6, true, 6, 8, 8, 0, 0, 0, 0, 4, 0x100 },
	{ "push imm32", { 0x68, 1, 0, 0, 0 }, 5, true, 5, 8, 8, 0, 0, 0, 0, 4, 1 },
	{ "ret imm16", { 0xc2, 0x08, 0x00 }, 3, true, 3, 8, 8, 0, 0, 0, 0, 2, 8 },
	{ "enter iw,ib", { 0xc8, 0x10, 0x00, 0x01 }, 4, true, 4, 4, 8, 0, 0, 0, 0, 2, 0x10 },
	{ "test cl,ib (f6 /0)", { 0xf6, 0xc1, 0x01 }, 3, true, 3, 4, 8, 1, 0, 0, 0, 1, 1 },
	{ "not cl (f6 /2)", { 0xf6, 0xd1 }, 2, true, 2, 4, 8, 1, 0, 0, 0, 0, 0 },
	{ "test ecx,iz (f7 /0)", { 0xf7, 0xc1, 1, 0, 0, 0 }, 6, true, 6, 4, 8, 1, 0, 0, 0, 4, 1 },
	{ "test cx,iw (66 f7 /0)", { 0x66, 0xf7, 0xc1, 1, 0 }, 5, true, 5, 2, 8, 1, 0, 0, 0, 2, 1 },
	{ "call *[rip] (ff /2)", { 0xff, 0x15, 0, 0, 0, 0 }, 6, true, 6, 8, 8, 1, 0, 4, 0, 0, 0 },
	{ "mov eax,moffs64", { 0xa1, 1, 2, 3, 4, 5, 6, 7, 8 }, 9, true, 9, 4, 8, 0, 0, 0, 0, 4, 0x04030201 },
	{ "mov eax,moffs32 (67)", { 0x67, 0xa1, 1, 2, 3, 4 }, 6, true, 6, 4, 4, 0, 0, 0, 0, 4, 0x04030201 },
	{ "mov eax,moffs32 (32-bit)", { 0xa1, 1, 2, 3, 4 }, 5, false, 5, 4, 4, 0, 0, 0, 0, 4, 0x04030201 },
	{ "mov eax,moffs16 (32-bit, 67)", { 0x67, 0xa1, 1, 2 }, 4, false, 4, 4, 2, 0, 0, 0, 0, 2, 0x0201 },
	{ "far call ptr16:32", { 0x9a, 1, 2, 3, 4, 5, 6 }, 7, false, 7, 4, 4, 0, 0, 0, 0, 4, 0x04030201 },
	{ "far call ptr16:16", { 0x66, 0x9a, 1, 2, 5, 6 }, 6, false, 6, 2, 4, 0, 0, 0, 0, 2, 0x0201 },
	{ "16-bit addr bp+disp8", { 0x67, 0x8b, 0x46, 0x08 }, 4, false, 4, 4, 2, 1, 0, 1, 8, 0, 0 },
	{ "16-bit addr disp16", { 0x67, 0x8b, 0x06, 0x34, 0x12 }, 5, false, 5, 4, 2, 1, 0, 2, 0x1234, 0, 0 },
	{ "16-bit addr rm 4 has no sib", { 0x67, 0x8b, 0x04 }, 3, false, 3, 4, 2, 1, 0, 0, 0, 0, 0 },
	{ "nopl 0(rax,rax)", { 0x0f, 0x1f, 0x44, 0x00, 0x00 }, 5, true, 5, 4, 8, 1, 1, 1, 0, 0, 0 },
	{ "nopw cs:0(rax,rax)", { 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 }, 10, true, 10, 2, 8, 1, 1, 4, 0, 0, 0 },
	{ "endbr64", { 0xf3, 0x0f, 0x1e, 0xfa }, 4, true, 4, 4, 8, 1, 0, 0, 0, 0, 0 },
	{ "ud2", { 0x0f, 0x0b }, 2, true, 2, 4, 8, 0, 0, 0, 0, 0, 0 },
	{ "popcnt (f3 0f b8)", { 0xf3, 0x0f, 0xb8, 0xc1 }, 4, true, 4, 4, 8, 1, 0, 0, 0, 0, 0 },
	{ "pshufb (66 0f 38)", { 0x66, 0x0f, 0x38, 0x00, 0xc1 }, 5, true, 5, 2, 8, 1, 0, 0, 0, 0, 0 },
	{ "palignr (0f 3a)", { 0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08 }, 6, true, 6, 2, 8, 1, 0, 0, 0, 1, 8 },
	{ "extrq (66 0f 78 ib ib)", { 0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02 }, 6, true, 6, 2, 8, 1, 0, 0, 0, 1, 1 },
	{ "cmpxchg16b", { 0x48, 0x0f, 0xc7, 0x0e }, 4, true, 4, 8, 8, 1, 0, 0, 0, 0, 0 },
	{ "vzeroupper (vex2)", { 0xc5, 0xf8, 0x77 }, 3, true, 3, 4, 8, 0, 0, 0, 0, 0, 0 },
	{ "vmovdqa (rsp),ymm0 (vex2)", { 0xc5, 0xfd, 0x6f, 0x04, 0x24 }, 5, true, 5, 4, 8, 1, 1, 0, 0, 0, 0 },
	{ "vbroadcastss rip (vex3)", { 0xc4, 0xe2, 0x79, 0x18, 0x05, 1, 0, 0, 0 }, 9, true, 9, 4, 8, 1, 0, 4, 1, 0, 0 },
	{ "vpalignr (vex3 map 3)", { 0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x04 }, 6, true, 6, 4, 8, 1, 0, 0, 0, 1, 4 },
	{ "vex3 W sets 8-byte operand", { 0xc4, 0xe2, 0xf0, 0xf3, 0xc9 }, 5, true, 5, 8, 8, 1, 0, 0, 0, 0, 0 },
	{ "vmovdqa64 zmm (evex)", { 0x62, 0xf1, 0xfd, 0x48, 0x6f, 0x44, 0x24, 0x01 }, 8, true, 8, 8, 8, 1, 1, 1, 1, 0, 0 },
	{ "vzeroupper (vex2, 32-bit)", { 0xc5, 0xf8, 0x77 }, 3, false, 3, 4, 4, 0, 0, 0, 0, 0, 0 },
	{ "lds in 32-bit, not vex", { 0xc5, 0x00 }, 2, false, 2, 4, 4, 1, 0, 0, 0, 0, 0 },
	{ "inc eax in 32-bit, not rex", { 0x40 }, 1, false, 1, 4, 4, 0, 0, 0, 0, 0, 0 },
	{ "truncated: 3 of 8 bytes", { 0x48, 0x8b, 0x84, 0x24, 0x10, 0, 0, 0 }, 3, true, 0, 8, 8, 1, 0, 0, 0, 0, 0 },
	{ "truncated immediate", { 0xb8, 1, 2 }, 3, true, 0, 4, 8, 0, 0, 0, 0, 0, 0 },
};

void decode(struct insn *insn, const decode_case &c)
{
	insn_init(insn, c.bytes, c.len, c.x86_64);
	insn_get_length(insn);
}

} // namespace

static void insn_decode_table(struct ktest *t)
{
	for (const decode_case &c : cases) {
		struct insn insn;
		decode(&insn, c);
		bool ok = insn.length == c.length && insn.opnd_bytes == c.opnd_bytes &&
			  insn.addr_bytes == c.addr_bytes && insn.modrm.nbytes == c.modrm_nbytes &&
			  insn.sib.nbytes == c.sib_nbytes;
		if (c.length)
			ok = ok && insn.displacement.nbytes == c.disp_nbytes &&
			     insn.displacement.value == c.disp && insn.immediate.nbytes == c.imm_nbytes &&
			     insn.immediate.value == c.imm;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: length %u opnd %u addr %u modrm %u sib %u disp %u/%d imm %u/%d", c.what,
				   insn.length, insn.opnd_bytes, insn.addr_bytes, insn.modrm.nbytes,
				   insn.sib.nbytes, insn.displacement.nbytes, insn.displacement.value,
				   insn.immediate.nbytes, insn.immediate.value);
	}
}

static void insn_imm64_two_parts(struct ktest *t)
{
	static const u8 b[] = { 0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
	struct insn insn;
	insn_init(&insn, b, sizeof(b), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.length, 10);
	KEXPECT_EQ(t, (u32)insn.immediate1.value, 0x55667788u);
	KEXPECT_EQ(t, (u32)insn.immediate2.value, 0x11223344u);
	KEXPECT_EQ(t, insn.immediate2.nbytes, 4);
	KEXPECT_EQ(t, insn.rex_prefix.nbytes, 1);
}

static void insn_prefix_rules(struct ktest *t)
{
	struct insn insn;
	/* A repeated prefix is counted twice, stored once, and toggles the size once. */
	static const u8 p1[] = { 0x66, 0x66, 0x90 };
	insn_init(&insn, p1, sizeof(p1), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.prefixes.nbytes, 2);
	KEXPECT_EQ(t, insn.prefixes.bytes[0], 0x66);
	KEXPECT_EQ(t, insn.prefixes.bytes[1], 0);
	KEXPECT_EQ(t, insn.prefixes.bytes[3], 0x66);
	KEXPECT_EQ(t, insn.opnd_bytes, 2);
	KEXPECT_EQ(t, insn.length, 3);

	/* The last prefix ends up in bytes[3] and selects the 0xf3 variant. */
	static const u8 p2[] = { 0xf3, 0x66, 0xf3, 0x0f, 0xb8, 0xc1 };
	insn_init(&insn, p2, sizeof(p2), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.prefixes.nbytes, 3);
	KEXPECT_EQ(t, insn.prefixes.bytes[3], 0xf3);
	KEXPECT_EQ(t, insn_last_prefix_id(&insn), INAT_PFX_REPE);
	KEXPECT_EQ(t, insn.length, 6);

	/* When the last prefix is not in bytes[3], they swap. */
	static const u8 p4[] = { 0xf0, 0x2e, 0x66, 0x67, 0x2e, 0x90 };
	insn_init(&insn, p4, sizeof(p4), 1);
	insn_get_prefixes(&insn);
	KEXPECT_EQ(t, insn.prefixes.bytes[3], 0x2e);
	KEXPECT_EQ(t, insn.prefixes.bytes[1], 0x67);
	KEXPECT_EQ(t, insn.prefixes.nbytes, 5);

	/* A fifth distinct prefix is not consumed as a prefix. */
	static const u8 p5[] = { 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90 };
	insn_init(&insn, p5, sizeof(p5), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.prefixes.nbytes, 4);
	KEXPECT_EQ(t, insn.opcode.bytes[0], 0x64);
	KEXPECT_EQ(t, insn.length, 5);

	/* An address-size prefix toggles between 8 and 4 bytes in 64-bit code. */
	static const u8 p6[] = { 0x67, 0x8b, 0x00 };
	insn_init(&insn, p6, sizeof(p6), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.addr_bytes, 4);
}

static void insn_vex_fields(struct ktest *t)
{
	struct insn insn;
	static const u8 v2[] = { 0xc5, 0xfd, 0x6f, 0xc1 };
	insn_init(&insn, v2, sizeof(v2), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.vex_prefix.nbytes, 2);
	KEXPECT_EQ(t, insn.vex_prefix.bytes[2], 0xfd & 0x7f);
	KEXPECT_EQ(t, insn_vex_m_bits(&insn), 1);
	KEXPECT_EQ(t, insn_vex_p_bits(&insn), 1);
	KEXPECT_NE(t, insn.attr, 0u);

	/* An opcode with no VEX form (map 1 0x0b, ud2) is a bad instruction when VEX-encoded. */
	static const u8 bad[] = { 0xc5, 0xf8, 0x0b };
	insn_init(&insn, bad, sizeof(bad), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.attr, 0u);
	KEXPECT_EQ(t, insn.length, 3);

	/* An unused VEX map yields attribute 0. */
	KEXPECT_EQ(t, inat_get_avx_attribute(0x10, 7, 0), 0u);
	KEXPECT_EQ(t, inat_get_avx_attribute(0x10, 32, 0), 0u);
}

static void insn_rip_relative_modes(struct ktest *t)
{
	static const u8 b[] = { 0x8b, 0x05, 0x10, 0, 0, 0 };
	struct insn insn;
	insn_init(&insn, b, sizeof(b), 1);
	KEXPECT_EQ(t, insn_rip_relative(&insn), 1);
	insn_init(&insn, b, sizeof(b), 0);
	KEXPECT_EQ(t, insn_rip_relative(&insn), 0);
	static const u8 r[] = { 0x8b, 0x45, 0x10 };
	insn_init(&insn, r, sizeof(r), 1);
	KEXPECT_EQ(t, insn_rip_relative(&insn), 0);
}

static void insn_buffer_limits(struct ktest *t)
{
	/* Never reads past the buffer: a length above 15 is cut, and a short buffer stops early. */
	static const u8 prefixes[20] = { 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
					 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90 };
	struct insn insn;
	insn_init(&insn, prefixes, sizeof(prefixes), 1);
	KEXPECT_EQ(t, insn.end_kaddr - insn.kaddr, 15);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.length, 0);
	KEXPECT_LE(t, insn.next_byte, insn.end_kaddr);

	insn_init(&insn, prefixes, 0, 1);
	insn_get_length(&insn);
	KEXPECT_EQ(t, insn.length, 0);
	KEXPECT_FALSE(t, insn.opcode.got);
}

/*
 * Walk the kernel's text instruction by instruction. Compiled code is a continuous stream
 * (padding is nops), so a wrong length anywhere shows as a function start that is stepped over.
 */
static void insn_kernel_text(struct ktest *t)
{
	const unsigned long targets[] = {
		(unsigned long)&insn_init, (unsigned long)&insn_get_prefixes,
		(unsigned long)&insn_get_immediate, (unsigned long)&inat_get_avx_attribute,
		(unsigned long)&insn_get_length, (unsigned long)&memcpy, (unsigned long)&memset,
	};
	bool hit[ARRAY_SIZE(targets)] = {};
	unsigned long p = (unsigned long)_stext, end = (unsigned long)_etext;
	unsigned long n = 0, bad = 0, first_bad = 0;

	while (p < end) {
		struct insn insn;
		insn_init(&insn, (const void *)p, (int)min(end - p, 15ul), 1);
		insn_get_length(&insn);
		for (unsigned int i = 0; i < ARRAY_SIZE(targets); i++)
			if (targets[i] == p)
				hit[i] = true;
		if (!insn.length) {
			if (!bad++)
				first_bad = p;
			p++;
			continue;
		}
		p += insn.length;
		n++;
	}
	KEXPECT_GT(t, n, 1000ul);
	KEXPECT_EQ(t, bad, 0ul);
	if (bad)
		ktest_fail(t, __FILE__, __LINE__, "first undecodable byte at %pS", (void *)first_bad);
	for (unsigned int i = 0; i < ARRAY_SIZE(targets); i++)
		if (!hit[i])
			ktest_fail(t, __FILE__, __LINE__, "walk stepped over %px", (void *)targets[i]);
}

KTEST_SUITE(insn, KTEST_CASE(insn_decode_table), KTEST_CASE(insn_imm64_two_parts),
	    KTEST_CASE(insn_prefix_rules), KTEST_CASE(insn_vex_fields), KTEST_CASE(insn_rip_relative_modes),
	    KTEST_CASE(insn_buffer_limits), KTEST_CASE(insn_kernel_text));
