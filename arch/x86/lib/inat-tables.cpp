/*
 * Opcode attribute tables of the instruction decoder. Each table is computed by a constexpr
 * builder from a compact description of the x86 opcode map (operand forms only: what the
 * decoder needs to find an instruction's length and its prefix/VEX rules), so the data is
 * read-only and needs no start-up code.
 */
#include "inat-tables.h"

namespace {

struct table256 { insn_attr_t e[256]; };
struct table8 { insn_attr_t e[8]; };

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
constexpr insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
constexpr insn_attr_t Ap = INAT_MAKE_IMM(INAT_IMM_PTR);
constexpr insn_attr_t V = INAT_VEXOK;
constexpr insn_attr_t VAR = INAT_VARIANT;

/* Group identifiers (ModRM.reg selects the member). */
enum : insn_attr_t {
	GRP_ARITH = 1,   /* 0x80-0x83 */
	GRP_POP = 2,     /* 0x8f */
	GRP_SHIFT = 3,   /* 0xc0, 0xc1, 0xd0-0xd3 */
	GRP_MOVB = 4,    /* 0xc6 */
	GRP_MOVV = 5,    /* 0xc7 */
	GRP_UNARYB = 6,  /* 0xf6 */
	GRP_UNARYV = 7,  /* 0xf7 */
	GRP_INCB = 8,    /* 0xfe */
	GRP_INCV = 9,    /* 0xff */
	GRP_SYS6 = 10,   /* 0x0f 0x00 */
	GRP_SYS7 = 11,   /* 0x0f 0x01 */
	GRP_BT = 12,     /* 0x0f 0xba */
	GRP_CMPXCHG = 13, /* 0x0f 0xc7 */
	GRP_SHIFTW = 14, /* 0x0f 0x71 */
	GRP_SHIFTD = 15, /* 0x0f 0x72 */
	GRP_SHIFTQ = 16, /* 0x0f 0x73 */
	GRP_STATE = 17,  /* 0x0f 0xae */
	GRP_HINT = 18,   /* 0x0f 0x18 */
	GRP_BMI = 19,    /* 0x0f 0x38 0xf3 */
	GRP_PREFETCH = 20, /* 0x0f 0x0d */
};

constexpr insn_attr_t G(insn_attr_t g) { return INAT_MAKE_GROUP(g); }

constexpr table256 make_primary()
{
	table256 t{};
	/* The eight classic ALU blocks: r/m forms, then AL,Ib and eAX,Iz. */
	for (int base = 0x00; base <= 0x38; base += 8) {
		for (int i = 0; i < 4; i++)
			t.e[base + i] = M;
		t.e[base + 4] = Ib;
		t.e[base + 5] = Iz;
	}
	t.e[0x0f] = INAT_MAKE_ESCAPE(1);
	t.e[0x26] = INAT_MAKE_PREFIX(INAT_PFX_ES);
	t.e[0x2e] = INAT_MAKE_PREFIX(INAT_PFX_CS);
	t.e[0x36] = INAT_MAKE_PREFIX(INAT_PFX_SS);
	t.e[0x3e] = INAT_MAKE_PREFIX(INAT_PFX_DS);
	for (int i = 0x40; i <= 0x4f; i++)
		t.e[i] = INAT_MAKE_PREFIX(INAT_PFX_REX);
	for (int i = 0x50; i <= 0x5f; i++)
		t.e[i] = F64;
	t.e[0x62] = INAT_MAKE_PREFIX(INAT_PFX_EVEX) | M;
	t.e[0x63] = M;
	t.e[0x64] = INAT_MAKE_PREFIX(INAT_PFX_FS);
	t.e[0x65] = INAT_MAKE_PREFIX(INAT_PFX_GS);
	t.e[0x66] = INAT_MAKE_PREFIX(INAT_PFX_OPNDSZ);
	t.e[0x67] = INAT_MAKE_PREFIX(INAT_PFX_ADDRSZ);
	t.e[0x68] = Iz | F64;
	t.e[0x69] = M | Iz;
	t.e[0x6a] = Ib | F64;
	t.e[0x6b] = M | Ib;
	for (int i = 0x70; i <= 0x7f; i++)
		t.e[i] = Ib | F64;
	t.e[0x80] = G(GRP_ARITH) | Ib;
	t.e[0x81] = G(GRP_ARITH) | Iz;
	t.e[0x82] = G(GRP_ARITH) | Ib;
	t.e[0x83] = G(GRP_ARITH) | Ib;
	for (int i = 0x84; i <= 0x8e; i++)
		t.e[i] = M;
	t.e[0x8f] = G(GRP_POP) | F64;
	t.e[0x9a] = Ap;
	t.e[0x9c] = F64;
	t.e[0x9d] = F64;
	for (int i = 0xa0; i <= 0xa3; i++)
		t.e[i] = INAT_MOFFSET;
	t.e[0xa8] = Ib;
	t.e[0xa9] = Iz;
	for (int i = 0xb0; i <= 0xb7; i++)
		t.e[i] = Ib;
	for (int i = 0xb8; i <= 0xbf; i++)
		t.e[i] = Iv;
	t.e[0xc0] = G(GRP_SHIFT) | Ib;
	t.e[0xc1] = G(GRP_SHIFT) | Ib;
	t.e[0xc2] = Iw | F64;
	t.e[0xc3] = F64;
	t.e[0xc4] = INAT_MAKE_PREFIX(INAT_PFX_VEX3) | M;
	t.e[0xc5] = INAT_MAKE_PREFIX(INAT_PFX_VEX2) | M;
	t.e[0xc6] = G(GRP_MOVB) | Ib;
	t.e[0xc7] = G(GRP_MOVV) | Iz;
	t.e[0xc8] = Iw | INAT_SCNDIMM;
	t.e[0xc9] = F64;
	t.e[0xca] = Iw;
	t.e[0xcd] = Ib;
	for (int i = 0xd0; i <= 0xd3; i++)
		t.e[i] = G(GRP_SHIFT);
	t.e[0xd4] = Ib;
	t.e[0xd5] = Ib;
	for (int i = 0xd8; i <= 0xdf; i++)
		t.e[i] = M; /* x87 */
	for (int i = 0xe0; i <= 0xe3; i++)
		t.e[i] = Ib | F64;
	for (int i = 0xe4; i <= 0xe7; i++)
		t.e[i] = Ib;
	t.e[0xe8] = Iz | F64;
	t.e[0xe9] = Iz | F64;
	t.e[0xea] = Ap;
	t.e[0xeb] = Ib | F64;
	t.e[0xf0] = INAT_MAKE_PREFIX(INAT_PFX_LOCK);
	t.e[0xf2] = INAT_MAKE_PREFIX(INAT_PFX_REPNE);
	t.e[0xf3] = INAT_MAKE_PREFIX(INAT_PFX_REPE);
	t.e[0xf6] = G(GRP_UNARYB);
	t.e[0xf7] = G(GRP_UNARYV);
	t.e[0xfe] = G(GRP_INCB);
	t.e[0xff] = G(GRP_INCV);
	return t;
}

/* 0x0f xx. `variant` selects the table for a 0x66 (1), 0xf3 (2) or 0xf2 (3) last prefix. */
constexpr table256 make_escape1(int variant)
{
	table256 t{};
	const insn_attr_t sse = M | V | (variant ? 0 : VAR);
	t.e[0x00] = G(GRP_SYS6);
	t.e[0x01] = G(GRP_SYS7);
	t.e[0x02] = M;
	t.e[0x03] = M;
	t.e[0x0d] = G(GRP_PREFETCH);
	t.e[0x0f] = M | Ib; /* 3DNow!: the opcode byte trails as an immediate */
	for (int i = 0x10; i <= 0x17; i++)
		t.e[i] = sse;
	t.e[0x18] = G(GRP_HINT);
	for (int i = 0x19; i <= 0x1f; i++)
		t.e[i] = M;
	for (int i = 0x20; i <= 0x23; i++)
		t.e[i] = M;
	for (int i = 0x28; i <= 0x2f; i++)
		t.e[i] = sse;
	t.e[0x38] = INAT_MAKE_ESCAPE(2);
	t.e[0x3a] = INAT_MAKE_ESCAPE(3);
	for (int i = 0x40; i <= 0x4f; i++)
		t.e[i] = M | V; /* cmovcc; VEX forms are the mask-register operations */
	for (int i = 0x50; i <= 0x7f; i++)
		t.e[i] = sse;
	t.e[0x70] = sse | Ib;
	t.e[0x71] = G(GRP_SHIFTW) | Ib | V;
	t.e[0x72] = G(GRP_SHIFTD) | Ib | V;
	t.e[0x73] = G(GRP_SHIFTQ) | Ib | V;
	t.e[0x77] = V; /* emms, vzeroupper/vzeroall */
	if (variant == 0) {
		t.e[0x78] = M | F64 | VAR; /* vmread */
		t.e[0x79] = M | F64 | VAR; /* vmwrite */
	} else {
		/* extrq/insertq carry two byte immediates in the 0x66 and 0xf2 forms of 0x78. */
		t.e[0x78] = variant == 2 ? 0 : M | Ib | INAT_SCNDIMM;
		t.e[0x79] = variant == 2 ? 0 : M;
	}
	t.e[0x7a] = 0;
	t.e[0x7b] = 0;
	for (int i = 0x80; i <= 0x8f; i++)
		t.e[i] = Iz | F64;
	for (int i = 0x90; i <= 0x9f; i++)
		t.e[i] = M | V; /* setcc; VEX 0x90-0x93 are kmov */
	t.e[0xa0] = F64;
	t.e[0xa1] = F64;
	t.e[0xa3] = M;
	t.e[0xa4] = M | Ib;
	t.e[0xa5] = M;
	t.e[0xa8] = F64;
	t.e[0xa9] = F64;
	t.e[0xab] = M;
	t.e[0xac] = M | Ib;
	t.e[0xad] = M;
	t.e[0xae] = G(GRP_STATE);
	t.e[0xaf] = M;
	for (int i = 0xb0; i <= 0xb7; i++)
		t.e[i] = M;
	/* 0xb8 exists only as popcnt with 0xf3. */
	t.e[0xb8] = variant == 0 ? VAR : variant == 2 ? M : 0;
	t.e[0xb9] = M;
	t.e[0xba] = G(GRP_BT) | Ib;
	for (int i = 0xbb; i <= 0xbf; i++)
		t.e[i] = M | (variant ? 0 : VAR);
	t.e[0xc0] = M;
	t.e[0xc1] = M;
	t.e[0xc2] = sse | Ib;
	t.e[0xc3] = M;
	t.e[0xc4] = sse | Ib;
	t.e[0xc5] = sse | Ib;
	t.e[0xc6] = sse | Ib;
	t.e[0xc7] = G(GRP_CMPXCHG);
	for (int i = 0xd0; i <= 0xfe; i++)
		t.e[i] = sse;
	t.e[0xff] = M; /* ud0 */
	return t;
}

/* 0x0f 0x38 xx: all take ModRM; most have VEX forms. */
constexpr table256 make_escape2(int variant)
{
	table256 t{};
	for (int i = 0; i < 256; i++)
		t.e[i] = M | V | (variant ? 0 : VAR);
	t.e[0xf3] = variant ? 0 : G(GRP_BMI);
	return t;
}

/* 0x0f 0x3a xx: ModRM and a byte immediate. */
constexpr table256 make_escape3(int variant)
{
	table256 t{};
	for (int i = 0; i < 256; i++)
		t.e[i] = M | Ib | V | (variant ? 0 : VAR);
	return t;
}

constexpr table8 make_group(insn_attr_t grp)
{
	table8 t{};
	switch (grp) {
	case GRP_UNARYB: /* test Eb,Ib */
		t.e[0] = t.e[1] = Ib;
		break;
	case GRP_UNARYV: /* test Ev,Iz */
		t.e[0] = t.e[1] = Iz;
		break;
	case GRP_INCV: /* near call, near jmp and push default to 64 bits */
		t.e[2] = t.e[4] = t.e[6] = F64;
		break;
	case GRP_STATE: /* VEX forms: vldmxcsr, vstmxcsr */
		t.e[2] = t.e[3] = V;
		break;
	case GRP_BMI: /* blsr, blsmsk, blsi: VEX only */
		t.e[1] = t.e[2] = t.e[3] = V | INAT_VEXONLY;
		break;
	}
	return t;
}

constexpr table256 primary = make_primary();
constexpr table256 esc1 = make_escape1(0), esc1_1 = make_escape1(1), esc1_2 = make_escape1(2),
		   esc1_3 = make_escape1(3);
constexpr table256 esc2 = make_escape2(0), esc2_1 = make_escape2(1), esc2_2 = make_escape2(2),
		   esc2_3 = make_escape2(3);
constexpr table256 esc3 = make_escape3(0), esc3_1 = make_escape3(1), esc3_3 = make_escape3(3);
constexpr table8 grp_unaryb = make_group(GRP_UNARYB), grp_unaryv = make_group(GRP_UNARYV),
		 grp_incv = make_group(GRP_INCV), grp_state = make_group(GRP_STATE),
		 grp_bmi = make_group(GRP_BMI);

/* Spot checks that the description above encodes the map it claims to. */
static_assert(primary.e[0x00] == INAT_MODRM);
static_assert(primary.e[0x05] == INAT_MAKE_IMM(INAT_IMM_VWORD32));
static_assert(primary.e[0x68] == (INAT_MAKE_IMM(INAT_IMM_VWORD32) | INAT_FORCE64));
static_assert(primary.e[0xc8] == (INAT_MAKE_IMM(INAT_IMM_WORD) | INAT_SCNDIMM));
static_assert(esc1.e[0x38] == INAT_MAKE_ESCAPE(2) && esc1.e[0x3a] == INAT_MAKE_ESCAPE(3));

} // namespace

const insn_attr_t inat_primary_table[256] = {
#define R(i) primary.e[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{ esc1.e, esc1_1.e, esc1_2.e, esc1_3.e },
	{ esc2.e, esc2_1.e, esc2_2.e, esc2_3.e },
	{ esc3.e, esc3_1.e, nullptr, esc3_3.e },
};

/* Rows by group identifier; groups without a table take their common attribute only. */
const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{},
	{},
	{},
	{},
	{},
	{ grp_unaryb.e },
	{ grp_unaryv.e },
	{},
	{ grp_incv.e },
	{},
	{},
	{},
	{},
	{},
	{},
	{},
	{ grp_state.e },
	{},
	{ grp_bmi.e },
};

/* VEX maps 1-3 are the 0x0f, 0x0f 0x38 and 0x0f 0x3a tables themselves. */
const insn_attr_t *const inat_avx_tables[X86_VEX_M_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{ esc1.e, esc1_1.e, esc1_2.e, esc1_3.e },
	{ esc2.e, esc2_1.e, esc2_2.e, esc2_3.e },
	{ esc3.e, esc3_1.e, nullptr, esc3_3.e },
};
