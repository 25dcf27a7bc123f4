/* The FPU register images the hardware saves (FSAVE, FXSAVE, XSAVE) and the per-task FPU record. */
#pragma once
#include <quarn/types.h>

/* Legacy FSAVE environment and registers (108 bytes) plus the FXSAVE status word. */
struct fregs_state {
	u32 cwd;          /* control word */
	u32 swd;          /* status word */
	u32 twd;          /* tag word */
	u32 fip;          /* instruction pointer offset */
	u32 fcs;          /* instruction pointer selector */
	u32 foo;          /* operand pointer offset */
	u32 fos;          /* operand pointer selector */
	u32 st_space[20]; /* eight 10-byte registers */
	u32 status;       /* software status information */
};
static_assert(sizeof(struct fregs_state) == 112);

/* The 512-byte FXSAVE image; also the first part (the legacy area) of every XSAVE image. */
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd; /* abridged tag word: one bit per register, 1 = not empty */
	u16 fop;
	union {
		struct {
			u64 rip;
			u64 rdp;
		};
		struct {
			u32 fip;
			u32 fcs;
			u32 foo;
			u32 fos;
		};
	};
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];  /* eight registers in 16-byte slots */
	u32 xmm_space[64]; /* sixteen 16-byte XMM registers */
	u32 padding[12];
	union {
		u32 padding1[12];
		u32 sw_reserved[12]; /* software-defined: describes the extended area to user space */
	};
} __aligned(16);
static_assert(sizeof(struct fxregs_state) == 512);
static_assert(offsetof(struct fxregs_state, mxcsr) == 24);
static_assert(offsetof(struct fxregs_state, st_space) == 32);
static_assert(offsetof(struct fxregs_state, xmm_space) == 160);
static_assert(offsetof(struct fxregs_state, sw_reserved) == 464);

/* The math-emulation view; kept for the layout of the union, never used on this 64-bit system. */
struct swregs_state {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
	u8 ftop, changed, lookahead, no_update, rm, alimit;
	void *info;
	u32 entry_eip;
};

/* XSAVE state components; a component's mask bit is 1 << its number. */
enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_MAX,
};

#define XFEATURE_MASK_FP         (1ULL << XFEATURE_FP)
#define XFEATURE_MASK_SSE        (1ULL << XFEATURE_SSE)
#define XFEATURE_MASK_YMM        (1ULL << XFEATURE_YMM)
#define XFEATURE_MASK_BNDREGS    (1ULL << XFEATURE_BNDREGS)
#define XFEATURE_MASK_BNDCSR     (1ULL << XFEATURE_BNDCSR)
#define XFEATURE_MASK_OPMASK     (1ULL << XFEATURE_OPMASK)
#define XFEATURE_MASK_ZMM_Hi256  (1ULL << XFEATURE_ZMM_Hi256)
#define XFEATURE_MASK_Hi16_ZMM   (1ULL << XFEATURE_Hi16_ZMM)
#define XFEATURE_MASK_PT         (1ULL << XFEATURE_PT_UNIMPLEMENTED_SO_FAR)
#define XFEATURE_MASK_PKRU       (1ULL << XFEATURE_PKRU)
#define XFEATURE_MASK_FPSSE      (XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_AVX512 \
	(XFEATURE_MASK_OPMASK | XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_Hi16_ZMM)
#define XFEATURE_MASK_SUPERVISOR XFEATURE_MASK_PT
#define XCOMP_BV_COMPACTED_FORMAT (1ULL << 63)

/* The protection-key rights register as component 9 stores it. */
struct pkru_state {
	u32 pkru;
	u32 pad;
};

/* The 64-byte header at offset 512 of an XSAVE image. */
struct xstate_header {
	u64 xfeatures; /* components holding non-initial data */
	u64 xcomp_bv;  /* bit 63: compacted format, plus the components laid out */
	u64 reserved[6];
} __packed;
static_assert(sizeof(struct xstate_header) == 64);

/* An XSAVE image: legacy area, header, then the extended components. */
struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
	u8 extended_state_area[];
} __aligned(64);
static_assert(sizeof(struct xregs_state) == 576);

/* The largest image the system handles; each task allocates only what the CPU needs. */
#define FPU_STATE_MAX_SIZE 4096

union fpregs_state {
	struct fregs_state fsave;
	struct fxregs_state fxsave;
	struct swregs_state soft;
	struct xregs_state xsave;
	u8 __padding[FPU_STATE_MAX_SIZE];
};
static_assert(sizeof(union fpregs_state) == FPU_STATE_MAX_SIZE);

/* No CPU's registers hold the state. */
#define FPU_NO_CPU 0xffffffffu

/*
 * One per task, the last member of the task's architecture record so that the allocation ends
 * with the register image (sized at boot, see arch_task_struct_size).
 */
struct fpu {
	unsigned int last_cpu;          /* CPU whose registers last held this state, FPU_NO_CPU: none */
	unsigned long avx512_timestamp; /* jiffies of the last save that found AVX-512 state in use */
	union fpregs_state state __aligned(64);
};
