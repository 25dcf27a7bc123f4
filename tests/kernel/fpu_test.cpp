/*
 * FPU state: the XSAVE layout against CPUID, kernel FPU sections and the deferred reload, the
 * context-switch and fork hooks, signal frames, the ptrace register sets and the conversions
 * between image formats. The boot task stands in for a user task; a few static task records
 * play stopped children. Register contents are set and read with inline assembly only.
 */
#include <quarn/ktest.h>
#include "ktest_uaccess.h"
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/irq_regs.h>
#include <quarn/preempt.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/regset.h>

/* --- register access and fixtures ----------------------------------------------------------- */

namespace {

struct xmm_regs {
	u8 r[16][16];
} __aligned(16);

#define XMM_LD(n) "movdqu " #n "*16(%0), %%xmm" #n "\n\t"
#define XMM_ST(n) "movdqu %%xmm" #n ", " #n "*16(%0)\n\t"

void xmm_write(const xmm_regs *v)
{
	__asm__ __volatile__(XMM_LD(0) XMM_LD(1) XMM_LD(2) XMM_LD(3) XMM_LD(4) XMM_LD(5) XMM_LD(6)
			     XMM_LD(7) XMM_LD(8) XMM_LD(9) XMM_LD(10) XMM_LD(11) XMM_LD(12)
			     XMM_LD(13) XMM_LD(14) XMM_LD(15)::"r"(v)
			     : "memory");
}

void xmm_read(xmm_regs *v)
{
	__asm__ __volatile__(XMM_ST(0) XMM_ST(1) XMM_ST(2) XMM_ST(3) XMM_ST(4) XMM_ST(5) XMM_ST(6)
			     XMM_ST(7) XMM_ST(8) XMM_ST(9) XMM_ST(10) XMM_ST(11) XMM_ST(12)
			     XMM_ST(13) XMM_ST(14) XMM_ST(15)::"r"(v)
			     : "memory");
}

void xmm_fill(xmm_regs *v, u8 seed)
{
	for (unsigned int i = 0; i < 16; i++)
		for (unsigned int j = 0; j < 16; j++)
			v->r[i][j] = (u8)(seed + i * 16 + j);
}

/* The upper half of YMM0, where the CPU has AVX state enabled. */
bool have_ymm(void)
{
	return use_xsave() && (xfeatures_mask & XFEATURE_MASK_YMM);
}

void ymm0_hi_write(const u8 *v)
{
	__asm__ __volatile__("vinsertf128 $1, (%0), %%ymm0, %%ymm0" ::"r"(v) : "memory");
}

void ymm0_hi_read(u8 *v)
{
	__asm__ __volatile__("vextractf128 $1, %%ymm0, (%0)" ::"r"(v) : "memory");
}

u32 mxcsr_read(void)
{
	u32 v;
	__asm__ __volatile__("stmxcsr %0" : "=m"(v));
	return v;
}

void mxcsr_write(u32 v)
{
	__asm__ __volatile__("ldmxcsr %0" ::"m"(v));
}

u16 fcw_read(void)
{
	u16 v;
	__asm__ __volatile__("fnstcw %0" : "=m"(v));
	return v;
}

void fcw_write(u16 v)
{
	__asm__ __volatile__("fldcw %0" ::"m"(v));
}

/* Start every case from a task whose initial state is live in the registers. */
/*
 * The suites stand in for a user task: process 1 runs them as a kernel thread until it executes
 * a program, and a kernel thread's registers are never saved. Its flag goes for the test run.
 */
struct fpu *fresh_current_fpu(void)
{
	current->flags &= ~FPU_PFLAG_KERNEL_THREAD;
	struct fpu *fpu = current_fpu();
	fpu__clear(fpu);
	return fpu;
}

/* Tasks that stand for stopped children; their FPU records are separate from the boot task's. */
struct task_struct fpu_test_child_a;
struct task_struct fpu_test_child_b;

/* A kernel image with the standard layout, for the conversion helpers. */
union fpregs_state scratch_img;
union fpregs_state scratch_img2;
u8 frame_area[2 * FPU_STATE_MAX_SIZE] __aligned(64);
u8 std_buf[FPU_STATE_MAX_SIZE + 64] __aligned(64);

} // namespace

/* --- XSAVE layout ---------------------------------------------------------------------------- */

static void fpu_layout_matches_cpuid(struct ktest *t)
{
	if (!use_xsave()) {
		KEXPECT_EQ(t, xfeatures_mask, 0ULL);
		KEXPECT_EQ(t, fpu_kernel_xstate_size, 512u);
		KEXPECT_EQ(t, fpu_user_xstate_size, 512u);
		KEXPECT_EQ(t, (int)fpu_kernel_save_insn, (int)fpu_save_insn::fxsave);
		KEXPECT_EQ(t, native_read_cr4() & X86_CR4_OSXSAVE, 0UL);
		return;
	}
	u32 eax, ebx, ecx, edx;
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	u64 cpu_mask = eax | ((u64)edx << 32);
	KEXPECT_EQ(t, xfeatures_mask & ~cpu_mask, 0ULL);
	KEXPECT_EQ(t, xfeatures_mask & ~0x2ffULL, 0ULL);
	KEXPECT_EQ(t, xfeatures_mask & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
	KEXPECT_EQ(t, xgetbv(0), xfeatures_mask);
	KEXPECT_NE(t, native_read_cr4() & X86_CR4_OSXSAVE, 0UL);
	/* With the enabled set in XCR0, leaf 0xd sub-leaf 0 EBX is the standard image size. */
	KEXPECT_EQ(t, fpu_user_xstate_size, ebx);
	if (using_compacted_format()) {
		cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx);
		KEXPECT_EQ(t, fpu_kernel_xstate_size, ebx);
	} else {
		KEXPECT_EQ(t, fpu_kernel_xstate_size, fpu_user_xstate_size);
	}
	KEXPECT_EQ(t, xstate_offsets[0], 0u);
	KEXPECT_EQ(t, xstate_sizes[0], 160u);
	KEXPECT_EQ(t, xstate_offsets[1], 160u);
	KEXPECT_EQ(t, xstate_sizes[1], 256u);
	unsigned int end = 576;
	for (int i = 2; i < XFEATURE_MAX; i++) {
		if (!(xfeatures_mask & (1ULL << i)))
			continue;
		cpuid_count(0xd, i, &eax, &ebx, &ecx, &edx);
		KEXPECT_EQ(t, xstate_sizes[i], eax);
		KEXPECT_EQ(t, xstate_offsets[i], ebx);
		if (!using_compacted_format())
			KEXPECT_EQ(t, xstate_comp_offsets[i], ebx);
		end = max(end, ebx + eax);
	}
	KEXPECT_EQ(t, end, fpu_user_xstate_size);
	KEXPECT_EQ(t, (int)fpu_kernel_save_insn,
		   (int)(boot_cpu_has(X86_FEATURE_XSAVES)     ? fpu_save_insn::xsaves
			 : boot_cpu_has(X86_FEATURE_XSAVEOPT) ? fpu_save_insn::xsaveopt
							      : fpu_save_insn::xsave));
	/* The task allocation ends with an image of exactly the kernel size. */
	KEXPECT_EQ(t, arch_task_struct_size, task_struct_fpu_state_offset() + fpu_kernel_xstate_size);
}

/* Components are enabled only with their capability, and never beyond what the system handles. */
static void fpu_mask_follows_capabilities(struct ktest *t)
{
	static const struct {
		u64 cpuid_mask;
		int caps[6]; /* ended by -1 */
		u64 expect;
	} cases[] = {
		/* AVX-512 state offered but no avx512f: components 5-7 go. */
		{ 0x2ff,
		  { X86_FEATURE_FPU, X86_FEATURE_XMM, X86_FEATURE_AVX, X86_FEATURE_MPX, X86_FEATURE_PKU, -1 },
		  0x21f },
		{ 0x2ff, { X86_FEATURE_FPU, X86_FEATURE_XMM, X86_FEATURE_AVX, X86_FEATURE_AVX512F, -1 }, 0xe7 },
		/* The processor-trace component is never taken, nor anything above 9. */
		{ 0x60307, { X86_FEATURE_FPU, X86_FEATURE_XMM, X86_FEATURE_AVX, X86_FEATURE_INTEL_PT, -1 }, 0x7 },
		{ 0x3, { X86_FEATURE_FPU, -1 }, 0x1 },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 cpu = {};
		for (unsigned int i = 0; c.caps[i] >= 0; i++)
			set_cpu_cap(&cpu, (unsigned int)c.caps[i]);
		KEXPECT_EQ(t, xfeatures_mask_for_cpu(c.cpuid_mask, &cpu), c.expect);
	}
}

static void fpu_feature_names(struct ktest *t)
{
	const char *name = nullptr;
	for (int i = 0; i < XFEATURE_MAX; i++) {
		u64 m = 1ULL << i;
		bool enabled = xfeatures_mask & m;
		KEXPECT_EQ(t, cpu_has_xfeatures(m, &name), enabled ? 1 : 0);
		KEXPECT_STREQ(t, name, xfeature_names[i]);
	}
	/* The name is that of the highest missing component, or of the highest requested one. */
	KEXPECT_EQ(t, cpu_has_xfeatures((1ULL << 40) | XFEATURE_MASK_FP, &name), 0);
	KEXPECT_STREQ(t, name, "unknown xstate feature");
	if (use_xsave()) {
		KEXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE, &name), 1);
		KEXPECT_STREQ(t, name, "SSE registers");
	}
}

static void fpu_validate_header(struct ktest *t)
{
	struct xstate_header h = {};
	KEXPECT_EQ(t, validate_xstate_header(&h), 0);
	h.xfeatures = xfeatures_mask;
	KEXPECT_EQ(t, validate_xstate_header(&h), 0);

	struct {
		u64 xfeatures, xcomp_bv, reserved0, reserved5;
	} bad[] = {
		{ XFEATURE_MASK_PT, 0, 0, 0 },
		{ 1ULL << 40, 0, 0, 0 },
		{ 0, 1, 0, 0 },
		{ 0, XCOMP_BV_COMPACTED_FORMAT, 0, 0 },
		{ 0, 0, 1, 0 },
		{ 0, 0, 0, 1ULL << 63 },
	};
	for (const auto &b : bad) {
		struct xstate_header hb = {};
		hb.xfeatures = b.xfeatures;
		hb.xcomp_bv = b.xcomp_bv;
		hb.reserved[0] = b.reserved0;
		hb.reserved[5] = b.reserved5;
		KEXPECT_EQ(t, validate_xstate_header(&hb), -EINVAL);
	}
}

/* The initial image holds the hardware's own initial values, and fpu__clear loads exactly it. */
static void fpu_init_state_copy(struct ktest *t)
{
	const struct fxregs_state *init = &init_fpstate.fxsave;
	KEXPECT_EQ(t, init->cwd, (u16)0x037f);
	KEXPECT_EQ(t, init->swd, (u16)0);
	KEXPECT_EQ(t, init->twd, (u16)0);
	KEXPECT_EQ(t, init->mxcsr, 0x1f80u);
	KEXPECT_EQ(t, init_fpstate.xsave.header.xfeatures, 0ULL);
	KEXPECT_EQ(t, init_fpstate.xsave.header.xcomp_bv,
		   using_compacted_format() ? XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask : 0ULL);
	static const u8 zero[256] = {};
	KEXPECT_MEMEQ(t, init->xmm_space, zero, 256);

	/* Dirty the registers, reset, and read the legacy area back from the hardware. */
	xmm_regs v;
	xmm_fill(&v, 0x33);
	xmm_write(&v);
	mxcsr_write(0x7f80);
	fcw_write(0x027f);
	struct fpu *fpu = fresh_current_fpu();
	static struct fxregs_state now;
	__asm__ __volatile__("fxsaveq %0" : "=m"(now)::"memory");
	KEXPECT_MEMEQ(t, &now, init, offsetof(struct fxregs_state, mxcsr_mask));
	KEXPECT_MEMEQ(t, now.st_space, init->st_space, 128 + 256);
	KEXPECT_EQ(t, mxcsr_feature_mask, now.mxcsr_mask ? now.mxcsr_mask : 0xffbfu);
	KEXPECT_FALSE(t, fpu_needs_load(current));
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), fpu);
	KEXPECT_EQ(t, fpu->last_cpu, (unsigned int)smp_processor_id());
	/* The task's image is the initial image as fpstate_init builds it. */
	KEXPECT_EQ(t, fpu->state.fxsave.cwd, (u16)0x037f);
	KEXPECT_EQ(t, fpu->state.fxsave.mxcsr, 0x1f80u);
	/* An FXSAVE image has no header: the bytes past it belong to nobody. */
	if (use_xsave())
		KEXPECT_EQ(t, fpu->state.xsave.header.xfeatures, 0ULL);
}

static void fpu_get_xsave_addr(struct ktest *t)
{
	if (!use_xsave()) {
		KEXPECT_EQ(t, get_xsave_addr(&scratch_img.xsave, XFEATURE_SSE), nullptr);
		return;
	}
	memset(&scratch_img, 0, sizeof(scratch_img));
	/* A component in its initial state was not saved: no address. */
	KEXPECT_EQ(t, get_xsave_addr(&scratch_img.xsave, XFEATURE_SSE), nullptr);
	scratch_img.xsave.header.xfeatures = XFEATURE_MASK_SSE;
	KEXPECT_EQ(t, (u8 *)get_xsave_addr(&scratch_img.xsave, XFEATURE_SSE),
		   (u8 *)&scratch_img + 160);
	if (xfeatures_mask & XFEATURE_MASK_YMM) {
		scratch_img.xsave.header.xfeatures |= XFEATURE_MASK_YMM;
		KEXPECT_EQ(t, (u8 *)get_xsave_addr(&scratch_img.xsave, XFEATURE_YMM),
			   (u8 *)&scratch_img + xstate_comp_offsets[XFEATURE_YMM]);
	}
}

/* Components missing from an optimised save read as their initial values after sanitising. */
static void fpu_sanitize_fills_absent(struct ktest *t)
{
	struct fpu *child = task_fpu(&fpu_test_child_a);
	memset(&child->state, 0xa5, sizeof(child->state));
	child->state.xsave.header.xfeatures = 0;
	child->state.fxsave.mxcsr = 0x1f80;
	fpstate_sanitize_xstate(child);
	const struct fxregs_state *fx = &child->state.fxsave;
	if (fpu_kernel_save_insn != fpu_save_insn::xsaveopt &&
	    fpu_kernel_save_insn != fpu_save_insn::xsaves) {
		/* Full saves leave nothing out: the image is left alone. */
		KEXPECT_EQ(t, fx->cwd, (u16)0xa5a5);
		return;
	}
	KEXPECT_EQ(t, fx->cwd, (u16)0x037f);
	KEXPECT_EQ(t, fx->swd, (u16)0);
	KEXPECT_EQ(t, fx->twd, (u16)0);
	KEXPECT_EQ(t, fx->rip, 0ULL);
	KEXPECT_EQ(t, fx->mxcsr, 0x1f80u); /* untouched */
	static const u8 zero[256] = {};
	KEXPECT_MEMEQ(t, fx->st_space, zero, 128);
	KEXPECT_MEMEQ(t, fx->xmm_space, zero, 256);
	for (int i = 2; i < XFEATURE_MAX; i++) {
		if (xfeatures_mask & (1ULL << i))
			KEXPECT_MEMEQ(t, (u8 *)&child->state + xstate_comp_offsets[i],
				      (u8 *)&init_fpstate + xstate_comp_offsets[i], xstate_sizes[i]);
	}
}

/* A standard image with SSE and (when enabled) YMM present and FP absent. */
static void build_sse_ymm_image(union fpregs_state *img)
{
	memset(img, 0, sizeof(*img));
	for (unsigned int i = 0; i < 512; i++)
		((u8 *)img)[i] = (u8)(i * 7 + 1);
	img->fxsave.mxcsr = 0x1f80 | 0x6000;
	img->fxsave.mxcsr_mask = 0xffff;
	img->xsave.header.xfeatures = XFEATURE_MASK_SSE;
	if (xfeatures_mask & XFEATURE_MASK_YMM) {
		img->xsave.header.xfeatures |= XFEATURE_MASK_YMM;
		memset((u8 *)img + xstate_comp_offsets[XFEATURE_YMM], 0x5c, xstate_sizes[XFEATURE_YMM]);
	}
}

static void fpu_copy_xstate_to_kernel(struct ktest *t)
{
	if (!use_xsave())
		return;
	build_sse_ymm_image(&scratch_img);
	u8 *out = std_buf;

	KEXPECT_EQ(t, copy_xstate_to_kernel(out, &scratch_img.xsave, 4, 512), -EFAULT);

	/* 512 bytes: the legacy area only; FP absent, so its first 24 bytes are the initial ones. */
	memset(out, 0xee, sizeof(std_buf));
	KEXPECT_EQ(t, copy_xstate_to_kernel(out, &scratch_img.xsave, 0, 512), 0);
	KEXPECT_MEMEQ(t, out, &init_fpstate, 24);
	KEXPECT_MEMEQ(t, out + 24, (u8 *)&scratch_img + 24, 8);  /* MXCSR pair rides with SSE */
	KEXPECT_MEMEQ(t, out + 32, (u8 *)&init_fpstate + 32, 128);
	KEXPECT_MEMEQ(t, out + 160, (u8 *)&scratch_img + 160, 256);
	KEXPECT_MEMEQ(t, out + 464, xstate_fx_sw_bytes, 48);
	KEXPECT_EQ(t, out[512], (u8)0xee);

	/* The whole image: header with the image's components, the components in place. */
	memset(out, 0xee, sizeof(std_buf));
	KEXPECT_EQ(t, copy_xstate_to_kernel(out, &scratch_img.xsave, 0, fpu_user_xstate_size), 0);
	auto *hdr = (struct xstate_header *)(out + 512);
	KEXPECT_EQ(t, hdr->xfeatures, scratch_img.xsave.header.xfeatures);
	KEXPECT_EQ(t, hdr->xcomp_bv, 0ULL);
	if (xfeatures_mask & XFEATURE_MASK_YMM)
		KEXPECT_MEMEQ(t, out + xstate_offsets[XFEATURE_YMM],
			      (u8 *)&scratch_img + xstate_comp_offsets[XFEATURE_YMM], 256);
	KEXPECT_EQ(t, out[fpu_user_xstate_size], (u8)0xee);

	/* And back: the standard layout converts into an image with the same components. */
	memset(&scratch_img2, 0, sizeof(scratch_img2));
	KEXPECT_EQ(t, copy_kernel_to_xstate(&scratch_img2.xsave, out), 0);
	KEXPECT_EQ(t, scratch_img2.xsave.header.xfeatures, scratch_img.xsave.header.xfeatures);
	KEXPECT_EQ(t, scratch_img2.fxsave.mxcsr, scratch_img.fxsave.mxcsr);
	KEXPECT_MEMEQ(t, scratch_img2.fxsave.xmm_space, scratch_img.fxsave.xmm_space, 256);
}

static void fpu_copy_xstate_to_user(struct ktest *t)
{
	if (!use_xsave() || !(xfeatures_mask & XFEATURE_MASK_YMM))
		return;
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	build_sse_ymm_image(&scratch_img);
	scratch_img.xsave.header.xfeatures |= XFEATURE_MASK_FP;
	u8 *out = std_buf;

	/* A size that cuts the AVX component: FP and SSE are written, AVX is not. */
	memset(out, 0xee, sizeof(std_buf));
	unsigned int cut = xstate_offsets[XFEATURE_YMM] + 100;
	KEXPECT_EQ(t, copy_xstate_to_user(ktest_uptr((void *)out), &scratch_img.xsave, 0, cut), 0);
	KEXPECT_MEMEQ(t, out, &scratch_img, 416);
	KEXPECT_MEMEQ(t, out + 464, xstate_fx_sw_bytes, 48);
	KEXPECT_EQ(t, ((struct xstate_header *)(out + 512))->xfeatures,
		   scratch_img.xsave.header.xfeatures);
	KEXPECT_EQ(t, out[xstate_offsets[XFEATURE_YMM]], (u8)0xee);

	/* Without FP the legacy x87 bytes keep what the buffer held; the MXCSR pair is written. */
	scratch_img.xsave.header.xfeatures &= ~XFEATURE_MASK_FP;
	memset(out, 0xee, sizeof(std_buf));
	KEXPECT_EQ(t, copy_xstate_to_user(ktest_uptr((void *)out), &scratch_img.xsave, 0,
					  fpu_user_xstate_size), 0);
	KEXPECT_EQ(t, out[0], (u8)0xee);
	KEXPECT_MEMEQ(t, out + 24, (u8 *)&scratch_img + 24, 8);
	KEXPECT_MEMEQ(t, out + xstate_offsets[XFEATURE_YMM],
		      (u8 *)&scratch_img + xstate_comp_offsets[XFEATURE_YMM], 256);
}

/* A header user space may not send is refused before anything is copied. */
static void fpu_copy_user_to_xstate_refuses_bad_header(struct ktest *t)
{
	if (!use_xsave())
		return;
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	static const struct {
		u64 xfeatures, xcomp_bv, reserved;
	} bad[] = {
		{ XFEATURE_MASK_SSE | XFEATURE_MASK_PT, 0, 0 },
		{ XFEATURE_MASK_SSE, 1, 0 },
		{ XFEATURE_MASK_SSE, 0, 0x100 },
	};
	for (const auto &b : bad) {
		build_sse_ymm_image(&scratch_img);
		auto *h = &scratch_img.xsave.header;
		h->xfeatures = b.xfeatures;
		h->xcomp_bv = b.xcomp_bv;
		h->reserved[2] = b.reserved;
		memset(&scratch_img2, 0x11, sizeof(scratch_img2));
		KEXPECT_EQ(t, copy_user_to_xstate(&scratch_img2.xsave, ktest_uptr((const void *)&scratch_img)),
			   -EINVAL);
		KEXPECT_EQ(t, scratch_img2.fxsave.xmm_space[0], 0x11111111u);
		KEXPECT_EQ(t, scratch_img2.xsave.header.xfeatures, 0x1111111111111111ULL);
	}
}

KTEST_SUITE(fpu_xstate, KTEST_CASE(fpu_layout_matches_cpuid),
	    KTEST_CASE(fpu_mask_follows_capabilities), KTEST_CASE(fpu_feature_names),
	    KTEST_CASE(fpu_validate_header), KTEST_CASE(fpu_init_state_copy),
	    KTEST_CASE(fpu_get_xsave_addr), KTEST_CASE(fpu_sanitize_fills_absent),
	    KTEST_CASE(fpu_copy_xstate_to_kernel), KTEST_CASE(fpu_copy_xstate_to_user),
	    KTEST_CASE(fpu_copy_user_to_xstate_refuses_bad_header));

/* --- kernel FPU sections, reloads and switches ------------------------------------------------ */

static struct fpu *prepare_child(struct task_struct *child);

/* The user-visible registers survive a kernel section that clobbers them all. */
static void fpu_kernel_section_preserves_user_state(struct ktest *t)
{
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs user, kernel, got;
	xmm_fill(&user, 0x10);
	xmm_fill(&kernel, 0x90);
	u8 ymm_user[16], ymm_kernel[16], ymm_got[16];
	memset(ymm_user, 0x3c, 16);
	memset(ymm_kernel, 0xc3, 16);

	xmm_write(&user);
	if (have_ymm())
		ymm0_hi_write(ymm_user);
	mxcsr_write(0x7f80);
	fcw_write(0x027f);

	kernel_fpu_begin();
	/* A clean control state inside; the user state is saved and no longer live. */
	KEXPECT_EQ(t, mxcsr_read(), 0x1f80u);
	KEXPECT_EQ(t, fcw_read(), (u16)0x037f);
	KEXPECT_TRUE(t, this_cpu_read(in_kernel_fpu));
	KEXPECT_TRUE(t, fpu_needs_load(current));
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), nullptr);
	xmm_write(&kernel);
	if (have_ymm())
		ymm0_hi_write(ymm_kernel);
	mxcsr_write(0x1f80 | 0x2000);
	fcw_write(0x007f);
	kernel_fpu_end();

	KEXPECT_FALSE(t, this_cpu_read(in_kernel_fpu));
	KEXPECT_TRUE(t, fpu_needs_load(current));
	KEXPECT_MEMEQ(t, fpu->state.fxsave.xmm_space, user.r, 256);

	/* The way back to user mode loads the saved state. */
	switch_fpu_return();
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, user.r, sizeof(got.r));
	if (have_ymm()) {
		ymm0_hi_read(ymm_got);
		KEXPECT_MEMEQ(t, ymm_got, ymm_user, 16);
	}
	KEXPECT_EQ(t, mxcsr_read(), 0x7f80u);
	KEXPECT_EQ(t, fcw_read(), (u16)0x027f);
	KEXPECT_FALSE(t, fpu_needs_load(current));
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), fpu);
}

/* A kernel thread's registers are not saved; a pending load is not saved over either. */
static void fpu_kernel_section_saves_only_live_user_state(struct ktest *t)
{
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs a;
	xmm_fill(&a, 0x44);
	xmm_write(&a);
	u8 before = ((u8 *)fpu->state.fxsave.xmm_space)[0];

	unsigned int flags = current->flags;
	current->flags |= FPU_PFLAG_KERNEL_THREAD;
	kernel_fpu_begin();
	kernel_fpu_end();
	current->flags = flags;
	KEXPECT_EQ(t, ((u8 *)fpu->state.fxsave.xmm_space)[0], before);
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), nullptr);
	KEXPECT_FALSE(t, fpu_needs_load(current));

	/* With the load already pending the image is what counts: it is not overwritten. */
	fpu_set_needs_load(current);
	kernel_fpu_begin();
	xmm_write(&a);
	kernel_fpu_end();
	KEXPECT_EQ(t, ((u8 *)fpu->state.fxsave.xmm_space)[0], before);
	switch_fpu_return();
	xmm_regs got;
	xmm_read(&got);
	KEXPECT_EQ(t, got.r[0][0], before);
}

/* The load is skipped while owner and last CPU still match, and done once either changes. */
static void fpu_return_skips_valid_registers(struct ktest *t)
{
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs live, image, got;
	xmm_fill(&live, 0x01);
	xmm_fill(&image, 0x81);
	xmm_write(&live);
	memcpy(fpu->state.fxsave.xmm_space, image.r, 256);
	if (use_xsave())
		fpu->state.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;

	fpu_set_needs_load(current);
	switch_fpu_return();
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, live.r, 256);
	KEXPECT_FALSE(t, fpu_needs_load(current));

	/* The same task back on the CPU after another state was loaded: last_cpu alone is not enough. */
	static struct fpu other;
	this_cpu_write(fpu_fpregs_owner_ctx, &other);
	fpu_set_needs_load(current);
	switch_fpu_return();
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, image.r, 256);
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), fpu);

	/* And the owner alone is not enough either: the task may have run elsewhere. */
	xmm_write(&live);
	__fpu_invalidate_fpregs_state(fpu);
	fpu_set_needs_load(current);
	switch_fpu_return();
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, image.r, 256);
	KEXPECT_EQ(t, fpu->last_cpu, (unsigned int)smp_processor_id());
}

/* Switch-out saves live registers and keeps the owner; switch-in marks the load. */
static void fpu_switch_hooks(struct ktest *t)
{
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs a, b, got;
	xmm_fill(&a, 0x22);
	xmm_fill(&b, 0xb2);
	xmm_write(&a);

	int cpu = smp_processor_id();
	switch_fpu_prepare(fpu, cpu);
	KEXPECT_MEMEQ(t, fpu->state.fxsave.xmm_space, a.r, 256);
	KEXPECT_EQ(t, fpu->last_cpu, (unsigned int)cpu);
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), fpu);
	switch_fpu_finish(fpu);
	KEXPECT_TRUE(t, fpu_needs_load(current));

	/* Nothing else used the registers: they are taken as they are. */
	switch_fpu_return();
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, a.r, 256);

	/* A task whose load is pending has nothing live to save. */
	fpu_set_needs_load(current);
	xmm_write(&b);
	switch_fpu_prepare(fpu, cpu);
	KEXPECT_MEMEQ(t, fpu->state.fxsave.xmm_space, a.r, 256);
	fpu_clear_needs_load(current);
}

/* Fork copies the live registers into the child's image and leaves the child to load them. */
static void fpu_fork_copies_state(struct ktest *t)
{
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs a, b;
	xmm_fill(&a, 0x55);
	xmm_write(&a);
	mxcsr_write(0x5f80);

	struct fpu *child = task_fpu(&fpu_test_child_a);
	memset(&child->state, 0xcc, sizeof(child->state));
	child->last_cpu = 0;
	fpu_clear_needs_load(&fpu_test_child_a);
	KEXPECT_EQ(t, fpu__copy(&fpu_test_child_a, current), 0);
	KEXPECT_EQ(t, child->last_cpu, FPU_NO_CPU);
	KEXPECT_TRUE(t, fpu_needs_load(&fpu_test_child_a));
	KEXPECT_MEMEQ(t, child->state.fxsave.xmm_space, a.r, 256);
	KEXPECT_EQ(t, child->state.fxsave.mxcsr, 0x5f80u);
	if (use_xsave()) {
		KEXPECT_EQ(t, child->state.xsave.header.xfeatures & XFEATURE_MASK_SSE, XFEATURE_MASK_SSE);
		KEXPECT_EQ(t, child->state.xsave.header.xfeatures & ~xfeatures_mask, 0ULL);
	}
	/* Nothing beyond the image is touched; nothing inside it keeps the old contents. */
	KEXPECT_EQ(t, ((u8 *)&child->state)[fpu_kernel_xstate_size], (u8)0xcc);
	KEXPECT_NE(t, ((u8 *)&child->state)[fpu_kernel_xstate_size - 1], (u8)0xcc);
	KEXPECT_FALSE(t, fpu_needs_load(current));

	/* A parent whose state is only in memory hands over that image. */
	xmm_fill(&b, 0xd5);
	memcpy(fpu->state.fxsave.xmm_space, b.r, 256);
	fpu_set_needs_load(current);
	KEXPECT_EQ(t, fpu__copy(&fpu_test_child_b, current), 0);
	KEXPECT_MEMEQ(t, task_fpu(&fpu_test_child_b)->state.fxsave.xmm_space, b.r, 256);
	KEXPECT_TRUE(t, fpu_needs_load(&fpu_test_child_b));
	fpu__clear(fpu);
}

static void fpu_exception_codes(struct ktest *t)
{
	static struct fpu f;
	static const struct {
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int code;
	} cases[] = {
		/* x87: pending = status AND NOT control. */
		{ 16, 0x0000, 0x0021, 0, 7 }, /* invalid and precision: invalid wins */
		{ 16, 0x0000, 0x0002, 0, 5 }, /* denormal */
		{ 16, 0x0000, 0x0004, 0, 3 },
		{ 16, 0x0000, 0x0008, 0, 4 },
		{ 16, 0x0000, 0x0010, 0, 5 },
		{ 16, 0x0000, 0x0020, 0, 6 },
		{ 16, 0x0001, 0x0001, 0, 0 }, /* masked */
		{ 16, 0x037f, 0x0000, 0, 0 },
		/* SIMD: flags in bits 0-5, masks in 7-12. */
		{ 19, 0, 0, 0x1f80 | 0x21, 0 },
		{ 19, 0, 0, 0x0000 | 0x21, 7 },
		{ 19, 0, 0, 0x1e80 | 0x02, 5 }, /* denormal, unmasked */
		{ 19, 0, 0, 0x1e80 | 0x01, 0 }, /* invalid, masked */
		{ 19, 0, 0, 0x1d80 | 0x04, 3 },
		{ 19, 0, 0, 0x0000, 0 },
	};
	for (const auto &c : cases) {
		f.state.fxsave.cwd = c.cwd;
		f.state.fxsave.swd = c.swd;
		f.state.fxsave.mxcsr = c.mxcsr;
		KEXPECT_EQ(t, fpu__exception_code(&f, c.trap), c.code);
	}
}

/* Interrupts may borrow the registers only when nothing can be caught half-way. */
static void fpu_irq_usable_rules(struct ktest *t)
{
	static struct pt_regs user_regs, kernel_regs;
	user_regs.cs = 0x33;
	kernel_regs.cs = 0x10;
	static const struct {
		int pc;
		bool from_user, in_section, usable;
	} cases[] = {
		{ 0, false, true, true },          /* task context */
		{ 0x200, false, false, true },     /* task context, soft interrupts disabled */
		{ 0x10000, true, true, true },     /* hard interrupt from user mode */
		{ 0x10000, false, true, false },   /* interrupted a kernel section */
		{ 0x10000, false, false, true },
		{ 0x10200, false, false, false },  /* interrupted the FPU-register lock */
		{ 0x10100, false, false, false },  /* interrupted a soft interrupt */
		{ 0x100, false, false, true },     /* soft interrupt */
		{ 0x100, false, true, false },
		{ 0x100000, false, false, true },  /* NMI */
		{ 0x100200, false, false, false },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, __irq_fpu_usable(c.pc, c.from_user ? &user_regs : &kernel_regs, c.in_section),
			   c.usable);
	KEXPECT_FALSE(t, __irq_fpu_usable(0x10000, nullptr, true));
	KEXPECT_TRUE(t, irq_fpu_usable());

	/*
	 * irq_fpu_usable() must see the frame of the interrupt being handled: a stand-in that
	 * reported no frame refused every interrupt from user mode during a kernel section.
	 */
	unsigned long flags;
	local_irq_save(flags);
	bool was_in_section = this_cpu_read(in_kernel_fpu);
	struct pt_regs *old_regs = set_irq_regs(&user_regs);
	preempt_count_add(HARDIRQ_OFFSET);
	this_cpu_write(in_kernel_fpu, true);
	bool from_user = irq_fpu_usable();
	set_irq_regs(&kernel_regs);
	bool from_kernel = irq_fpu_usable();
	this_cpu_write(in_kernel_fpu, was_in_section);
	preempt_count_sub(HARDIRQ_OFFSET);
	set_irq_regs(old_regs);
	local_irq_restore(flags);
	KEXPECT_TRUE(t, from_user);
	KEXPECT_FALSE(t, from_kernel);
}

/* x87 arithmetic inside a kernel section; a sound divider leaves no remainder. */
static void fpu_fdiv_check(struct ktest *t)
{
	fresh_current_fpu();
	KEXPECT_EQ(t, fpu_fdiv_check_remainder(), 0);
	KEXPECT_FALSE(t, boot_cpu_has_bug(X86_BUG_FDIV));
	switch_fpu_return();
}

/*
 * An image the CPU refuses must not let the previous register contents through. (The emulator
 * refuses a bad XSAVE header but loads any MXCSR through FXRSTOR, so only XSAVE shows it.)
 */
static void fpu_bad_image_load_resets(struct ktest *t)
{
	if (!use_xsave())
		return;
	ktest_expect_warnings(t, "arch/x86/kernel/fpu/core.cpp", 1);
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs secret, got;
	xmm_fill(&secret, 0x77);
	memset(fpu->state.fxsave.xmm_space, 0x66, 256);
	fpu->state.xsave.header.xfeatures = XFEATURE_MASK_FPSSE;
	fpu->state.xsave.header.reserved[0] = 1;
	xmm_write(&secret);
	__fpu_invalidate_fpregs_state(fpu);
	fpu_set_needs_load(current);
	switch_fpu_return();
	xmm_read(&got);
	static const u8 zero[256] = {};
	KEXPECT_MEMEQ(t, got.r, zero, 256);
	KEXPECT_EQ(t, mxcsr_read(), 0x1f80u);
	KEXPECT_FALSE(t, fpu_needs_load(current));
	fpu__clear(fpu);
}

/* /proc/<pid>/arch_status: time since the task last saved AVX-512 state. */
static void fpu_avx512_elapsed(struct ktest *t)
{
	extern volatile unsigned long jiffies;
	struct fpu *fpu = task_fpu(&fpu_test_child_b);
	fpu->avx512_timestamp = 0;
	KEXPECT_EQ(t, avx512_elapsed_ms(&fpu_test_child_b), -1L);
	/* A tick between setting the stamp and reading the time would move the figure: read again. */
	long ms;
	unsigned long j;
	do {
		j = READ_ONCE(jiffies);
		fpu->avx512_timestamp = j - 5;
		ms = avx512_elapsed_ms(&fpu_test_child_b);
	} while (READ_ONCE(jiffies) != j);
	KEXPECT_EQ(t, ms, 20L);
	do {
		j = READ_ONCE(jiffies);
		fpu->avx512_timestamp = j + 1;
		ms = avx512_elapsed_ms(&fpu_test_child_b);
	} while (READ_ONCE(jiffies) != j);
	KEXPECT_EQ(t, ms, LONG_MAX);
	fpu->avx512_timestamp = 0;
}

/*
 * Protection-key rights: the register and what the task gets back on its way to user mode.
 * Protection keys are switched on for the case where the CPU has them.
 */
static void fpu_pkey_access(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE) && !(xfeatures_mask & XFEATURE_MASK_PKRU)) {
		KEXPECT_EQ(t, arch_set_user_pkey_access(current, 1, PKEY_DISABLE_ACCESS), -EINVAL);
		return;
	}
	/* Key 16 is out of range. */
	ktest_expect_warnings(t, "arch/x86/kernel/fpu/xstate.cpp", 1);
	bool was_on = boot_cpu_has(X86_FEATURE_OSPKE);
	cr4_set_bits(X86_CR4_PKE);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_OSPKE);

	struct fpu *fpu = fresh_current_fpu();
	KEXPECT_EQ(t, rdpkru(), init_pkru_value);
	wrpkru(0);
	KEXPECT_EQ(t, arch_set_user_pkey_access(current, 1, PKEY_DISABLE_ACCESS | PKEY_DISABLE_WRITE), 0);
	KEXPECT_EQ(t, rdpkru(), 0xcu);
	KEXPECT_EQ(t, arch_set_user_pkey_access(current, 1, PKEY_DISABLE_WRITE), 0);
	KEXPECT_EQ(t, rdpkru(), 0x8u);
	KEXPECT_EQ(t, arch_set_user_pkey_access(current, 16, PKEY_DISABLE_WRITE), -EINVAL);

	/*
	 * With the task's load pending, the new rights must still be what user mode gets, also
	 * when the saved image holds PKRU in its initial state (no component to update).
	 */
	wrpkru(0);
	fpu__save(fpu);
	/* What an optimised save on hardware leaves for an initial PKRU (the emulator writes it). */
	fpu->state.xsave.header.xfeatures &= ~XFEATURE_MASK_PKRU;
	__fpu_invalidate_fpregs_state(fpu);
	fpu_set_needs_load(current);
	KEXPECT_EQ(t, arch_set_user_pkey_access(current, 2, PKEY_DISABLE_ACCESS), 0);
	switch_fpu_return();
	KEXPECT_EQ(t, rdpkru(), 0x10u);
	fpu__save(fpu);
	auto *pk = (struct pkru_state *)get_xsave_addr(&fpu->state.xsave, XFEATURE_PKRU);
	KEXPECT_TRUE(t, pk && pk->pkru == 0x10u);

	wrpkru(0);
	fpu__clear(fpu);
	if (!was_on) {
		clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_OSPKE);
		cr4_clear_bits(X86_CR4_PKE);
	}
}

/*
 * Saving or resetting is only meaningful for the running task: asked for another task's record,
 * they warn and leave both that image and the caller's registers alone.
 */
static void fpu_save_clear_of_other_task_refused(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/fpu/core.cpp", 2);
	fresh_current_fpu();
	struct fpu *child = prepare_child(&fpu_test_child_b);
	xmm_regs a, got;
	xmm_fill(&a, 0x4e);
	xmm_write(&a);
	u32 marker = child->state.fxsave.xmm_space[7];
	fpu__save(child);
	fpu__clear(child);
	KEXPECT_EQ(t, child->state.fxsave.xmm_space[7], marker);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, a.r, 256);
	KEXPECT_FALSE(t, fpu_needs_load(current));
}

KTEST_SUITE(fpu_core, KTEST_CASE(fpu_kernel_section_preserves_user_state),
	    KTEST_CASE(fpu_kernel_section_saves_only_live_user_state),
	    KTEST_CASE(fpu_return_skips_valid_registers), KTEST_CASE(fpu_switch_hooks),
	    KTEST_CASE(fpu_fork_copies_state), KTEST_CASE(fpu_exception_codes),
	    KTEST_CASE(fpu_irq_usable_rules), KTEST_CASE(fpu_fdiv_check),
	    KTEST_CASE(fpu_bad_image_load_resets), KTEST_CASE(fpu_avx512_elapsed),
	    KTEST_CASE(fpu_pkey_access), KTEST_CASE(fpu_save_clear_of_other_task_refused));

/* --- signal frames --------------------------------------------------------------------------- */

static void fpu_sigframe_allocation(struct ktest *t)
{
	unsigned long native = use_xsave() ? fpu_user_xstate_size + 4 : fpu_user_xstate_size;
	unsigned long sp = 0x7fff12345678UL, buf_fx, size;
	unsigned long nsp = fpu__alloc_mathframe(sp, 0, &buf_fx, &size);
	KEXPECT_EQ(t, size, native);
	KEXPECT_EQ(t, buf_fx, (sp - native) & ~63UL);
	KEXPECT_EQ(t, nsp, buf_fx);
	nsp = fpu__alloc_mathframe(sp, 1, &buf_fx, &size);
	KEXPECT_EQ(t, size, native + 112);
	KEXPECT_EQ(t, buf_fx, (sp - native) & ~63UL);
	KEXPECT_EQ(t, nsp, buf_fx - 112);

	KEXPECT_EQ(t, sizeof(struct _fpx_sw_bytes), 48UL);
	KEXPECT_EQ(t, sizeof(struct _fpstate_32_header), 112UL);
	KEXPECT_EQ(t, sizeof(struct user_i387_ia32_struct), 108UL);
	if (use_xsave()) {
		KEXPECT_EQ(t, fx_sw_reserved.magic1, 0x46505853u);
		KEXPECT_EQ(t, fx_sw_reserved.extended_size, fpu_user_xstate_size + 4);
		KEXPECT_EQ(t, fx_sw_reserved.xfeatures, xfeatures_mask);
		KEXPECT_EQ(t, fx_sw_reserved.xstate_size, fpu_user_xstate_size);
		KEXPECT_EQ(t, fx_sw_reserved_ia32.extended_size, fpu_user_xstate_size + 4 + 112);
	} else {
		static const struct _fpx_sw_bytes zero = {};
		KEXPECT_MEMEQ(t, &fx_sw_reserved, &zero, sizeof(zero));
	}
}

/* Write a native frame for the current registers; returns buf_fx. */
static u8 *write_native_frame(struct ktest *t, unsigned long *size)
{
	/* Room above the frame shows that nothing is written past its end. */
	unsigned long top = (unsigned long)frame_area + sizeof(frame_area) - 64;
	unsigned long buf_fx;
	fpu__alloc_mathframe(top, 0, &buf_fx, size);
	memset(frame_area, 0xab, sizeof(frame_area));
	user_ptr<void> frame = ktest_uptr((void *)buf_fx);
	KEXPECT_EQ(t, copy_fpstate_to_sigframe(frame, frame, (int)*size), 0);
	return (u8 *)buf_fx;
}

static void fpu_sigframe_layout(struct ktest *t)
{
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	fresh_current_fpu();
	xmm_regs a;
	xmm_fill(&a, 0x61);
	xmm_write(&a);
	mxcsr_write(0x3f80);

	unsigned long size;
	u8 *buf_fx = write_native_frame(t, &size);
	auto *fx = (struct fxregs_state *)buf_fx;
	KEXPECT_MEMEQ(t, fx->xmm_space, a.r, 256);
	KEXPECT_EQ(t, fx->mxcsr, 0x3f80u);
	auto *sw = (struct _fpx_sw_bytes *)fx->sw_reserved;
	KEXPECT_MEMEQ(t, sw, &fx_sw_reserved, sizeof(*sw));
	if (use_xsave()) {
		auto *x = (struct xregs_state *)buf_fx;
		KEXPECT_EQ(t, *(u32 *)(buf_fx + fpu_user_xstate_size), FP_XSTATE_MAGIC2);
		KEXPECT_EQ(t, x->header.xfeatures & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
		KEXPECT_EQ(t, x->header.xcomp_bv, 0ULL);
		KEXPECT_EQ(t, x->header.reserved[0] | x->header.reserved[5], 0ULL);
		KEXPECT_EQ(t, buf_fx[fpu_user_xstate_size + 4], (u8)0xab);
	} else {
		KEXPECT_EQ(t, buf_fx[512], (u8)0xab);
	}
	/* Writing the frame leaves the task owning live registers. */
	KEXPECT_FALSE(t, fpu_needs_load(current));
}

/* The registers come back from a frame exactly as they were saved. */
static void fpu_sigframe_round_trip(struct ktest *t)
{
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs a, b, got;
	xmm_fill(&a, 0x12);
	xmm_fill(&b, 0xf2);
	u8 ya[16], yb[16], ygot[16];
	memset(ya, 0x7e, 16);
	memset(yb, 0xe7, 16);
	xmm_write(&a);
	if (have_ymm())
		ymm0_hi_write(ya);
	mxcsr_write(0x5f80);

	unsigned long size;
	u8 *buf_fx = write_native_frame(t, &size);
	/* The handler starts from a clean state and runs with other values. */
	fpu__clear(fpu);
	xmm_write(&b);
	if (have_ymm())
		ymm0_hi_write(yb);

	KEXPECT_EQ(t, fpu__restore_sig(ktest_uptr((void *)buf_fx), 0), 0);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, a.r, 256);
	if (have_ymm()) {
		ymm0_hi_read(ygot);
		KEXPECT_MEMEQ(t, ygot, ya, 16);
	}
	KEXPECT_EQ(t, mxcsr_read(), 0x5f80u);
	KEXPECT_FALSE(t, fpu_needs_load(current));
	KEXPECT_EQ(t, this_cpu_read(fpu_fpregs_owner_ctx), fpu);
}

/*
 * Frames without a valid extended description (magic2 overwritten, or not 64-byte aligned)
 * restore the legacy registers only; the extended ones go back to their initial state.
 */
static void fpu_sigframe_legacy_only(struct ktest *t)
{
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	for (int variant = 0; variant < 2; variant++) {
		struct fpu *fpu = fresh_current_fpu();
		xmm_regs a, got;
		xmm_fill(&a, (u8)(0x30 + variant));
		u8 ya[16], ygot[16];
		memset(ya, 0x5a, 16);
		xmm_write(&a);
		if (have_ymm())
			ymm0_hi_write(ya);
		unsigned long size;
		u8 *buf_fx = write_native_frame(t, &size);
		if (variant == 0) {
			if (use_xsave())
				*(u32 *)(buf_fx + fpu_user_xstate_size) = 0;
		} else {
			memmove(buf_fx - 16 - 64, buf_fx, size);
			buf_fx -= 16 + 64;
		}
		fpu__clear(fpu);
		KEXPECT_EQ(t, fpu__restore_sig(ktest_uptr((void *)buf_fx), 0), 0);
		xmm_read(&got);
		KEXPECT_MEMEQ(t, got.r, a.r, 256);
		if (have_ymm()) {
			static const u8 zero[16] = {};
			ymm0_hi_read(ygot);
			KEXPECT_MEMEQ(t, ygot, zero, 16);
		}
	}
}

static void fpu_sigframe_bad_frames(struct ktest *t)
{
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	xmm_regs a, got;
	static const u8 zero[256] = {};
	xmm_fill(&a, 0x9a);

	/* No frame at all: the handler's return resets the state. */
	fresh_current_fpu();
	xmm_write(&a);
	KEXPECT_EQ(t, fpu__restore_sig(nullptr, 0), 0);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, zero, 256);

	/* A range that wraps is refused on both paths, and the state is reset. */
	xmm_write(&a);
	user_ptr<void> wrap(~0UL - 64);
	KEXPECT_EQ(t, copy_fpstate_to_sigframe(wrap, wrap, 4096), -EACCES);
	KEXPECT_EQ(t, fpu__restore_sig(wrap, 0), -EACCES);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, zero, 256);

	if (!use_xsave())
		return;
	/* A header user space may not send: sigreturn fails and nothing of it survives. */
	fresh_current_fpu();
	xmm_write(&a);
	unsigned long size;
	u8 *buf_fx = write_native_frame(t, &size);
	((struct xregs_state *)buf_fx)->header.xcomp_bv = 1;
	KEXPECT_EQ(t, fpu__restore_sig(ktest_uptr((void *)buf_fx), 0), -EINVAL);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, zero, 256);
	KEXPECT_FALSE(t, fpu_needs_load(current));
}

/* 32-bit frames carry the legacy environment in front of the native area. */
static void fpu_sigframe_ia32(struct ktest *t)
{
	ktest_kernel_ds ds; /* user accesses target kernel buffers */
	struct fpu *fpu = fresh_current_fpu();
	xmm_regs a, got;
	xmm_fill(&a, 0x2d);
	xmm_write(&a);
	fcw_write(0x027f);

	unsigned long top = (unsigned long)frame_area + sizeof(frame_area);
	unsigned long buf_fx, size;
	unsigned long buf = fpu__alloc_mathframe(top, 1, &buf_fx, &size);
	memset(frame_area, 0xab, sizeof(frame_area));
	KEXPECT_EQ(t, copy_fpstate_to_sigframe(ktest_uptr((void *)buf), ktest_uptr((void *)buf_fx), (int)size), 0);
	auto *hdr = (struct _fpstate_32_header *)buf;
	auto *fx = (struct fxregs_state *)buf_fx;
	KEXPECT_EQ(t, hdr->magic, (u16)0);
	KEXPECT_EQ(t, hdr->status, fx->swd);
	KEXPECT_EQ(t, hdr->cw, 0xffff027fu);
	KEXPECT_EQ(t, hdr->sw >> 16, 0xffffu);
	KEXPECT_EQ(t, hdr->tag, 0xffffffffu); /* all registers empty */
	KEXPECT_MEMEQ(t, fx->sw_reserved, &fx_sw_reserved_ia32, sizeof(fx_sw_reserved_ia32));

	/*
	 * The legacy environment wins over the FXSAVE copy on the way back; reserved MXCSR bits
	 * (these frames always go through the kernel image) are dropped, not loaded.
	 */
	hdr->cw = 0xffff007f;
	fx->mxcsr = 0x80000000u | 0x3f80;
	fpu__clear(fpu);
	KEXPECT_EQ(t, fpu__restore_sig(ktest_uptr((void *)buf), 1), 0);
	xmm_read(&got);
	KEXPECT_MEMEQ(t, got.r, a.r, 256);
	KEXPECT_EQ(t, fcw_read(), (u16)0x007f);
	KEXPECT_EQ(t, mxcsr_read(), 0x3f80u);
	fpu__clear(fpu);
}

KTEST_SUITE(fpu_signal, KTEST_CASE(fpu_sigframe_allocation), KTEST_CASE(fpu_sigframe_layout),
	    KTEST_CASE(fpu_sigframe_round_trip), KTEST_CASE(fpu_sigframe_legacy_only),
	    KTEST_CASE(fpu_sigframe_bad_frames), KTEST_CASE(fpu_sigframe_ia32));

/* --- register sets --------------------------------------------------------------------------- */

/* A stopped child with a known image: the boot task's initial state with marks. */
static struct fpu *prepare_child(struct task_struct *child)
{
	struct fpu *fpu = task_fpu(child);
	fpstate_init(&fpu->state);
	if (use_xsave())
		fpu->state.xsave.header.xfeatures = XFEATURE_MASK_FPSSE;
	for (unsigned int i = 0; i < 64; i++)
		fpu->state.fxsave.xmm_space[i] = 0x01010101u * i;
	fpu_set_needs_load(child);
	return fpu;
}

static void put_st(struct fxregs_state *fx, unsigned int slot, u16 exp, u16 s3, u16 s0)
{
	u16 *r = (u16 *)((u8 *)fx->st_space + 16 * slot);
	r[0] = s0;
	r[1] = r[2] = 0;
	r[3] = s3;
	r[4] = exp;
}

/* The full tag word is rebuilt from the abridged one and what each register holds. */
static void fpu_regset_tags(struct ktest *t)
{
	struct fpu *fpu = prepare_child(&fpu_test_child_a);
	struct fxregs_state *fx = &fpu->state.fxsave;
	put_st(fx, 0, 0x0000, 0x0000, 0x0000); /* +0.0: zero */
	put_st(fx, 1, 0x7fff, 0x8000, 0x0000); /* infinity: special */
	put_st(fx, 2, 0x3fff, 0x8000, 0x0000); /* 1.0: valid */
	put_st(fx, 3, 0x3fff, 0x8000, 0x0000); /* valid, but marked empty */
	put_st(fx, 4, 0x0000, 0x0000, 0x0001); /* denormal: special */
	put_st(fx, 5, 0x3fff, 0x4000, 0x0000); /* unnormal: special */
	fx->twd = 0x37; /* registers 0, 1, 2, 4, 5 in use */
	fx->swd = 0;     /* TOP = 0: physical register i is slot i */
	fx->cwd = 0x037f;

	struct user_i387_ia32_struct env;
	convert_from_fxsr(&env, &fpu_test_child_a);
	KEXPECT_EQ(t, env.twd, 0xffff0000u | 1u | 2u << 2 | 0u << 4 | 3u << 6 | 2u << 8 | 2u << 10 |
				       3u << 12 | 3u << 14);
	KEXPECT_EQ(t, env.cwd, 0xffff037fu);
	KEXPECT_EQ(t, env.swd, 0xffff0000u);
	KEXPECT_EQ(t, env.fos >> 16, 0xffffu);
	KEXPECT_MEMEQ(t, (u8 *)env.st_space + 20, (u8 *)fx->st_space + 32, 10);

	/* With TOP = 2, physical register i lives in slot i - 2. */
	fx->swd = 2 << 11;
	fx->twd = 0x04; /* physical register 2 = slot 0 (+0.0) */
	convert_from_fxsr(&env, &fpu_test_child_a);
	KEXPECT_EQ(t, (env.twd >> 4) & 3, 1u);
	KEXPECT_EQ(t, env.twd & 0xffff, 0xffdfu);

	/* Back: every register whose tag is not empty is marked in use. */
	static struct fxregs_state back;
	memset(&back, 0, sizeof(back));
	env.twd = 0xffff0000u | 0xfff0 | 0x1 | (0x2 << 2);
	env.fcs = 0x12340023;
	convert_to_fxsr(&back, &env);
	KEXPECT_EQ(t, back.twd, (u16)0x3);
	KEXPECT_EQ(t, back.fop, (u16)0x1234);
	KEXPECT_EQ(t, back.cwd, (u16)0x037f);
	KEXPECT_MEMEQ(t, (u8 *)back.st_space, (u8 *)env.st_space, 10);
}

/* What a debugger writes through the legacy set it reads back unchanged. */
static void fpu_regset_fpregs_round_trip(struct ktest *t)
{
	struct fpu *fpu = prepare_child(&fpu_test_child_a);
	struct user_i387_ia32_struct in, out;
	KEXPECT_EQ(t, fpregs_get(&fpu_test_child_a, nullptr, 0, sizeof(in), &in, nullptr), 0);
	in.cwd = 0xffff027f;
	in.swd = 0xffff3800; /* TOP = 7 */
	in.twd = 0xffff3fff; /* register 7 valid, the rest empty */
	in.fip = 0x11223344;
	in.foo = 0x55667788;
	for (unsigned int i = 0; i < 20; i++)
		in.st_space[i] = 0x10203040u + i;
	/* Register 7 is slot 0: make its contents a valid number. */
	u8 *st0 = (u8 *)in.st_space;
	st0[7] |= 0x80;
	st0[8] = 0xff;
	st0[9] = 0x3f;
	if (use_xsave())
		fpu->state.xsave.header.xfeatures = XFEATURE_MASK_SSE;
	KEXPECT_EQ(t, fpregs_set(&fpu_test_child_a, nullptr, 0, sizeof(in), &in, nullptr), 0);
	KEXPECT_EQ(t, fpu->last_cpu, FPU_NO_CPU);
	if (use_xsave())
		KEXPECT_EQ(t, fpu->state.xsave.header.xfeatures & XFEATURE_MASK_FP, XFEATURE_MASK_FP);
	KEXPECT_EQ(t, fpregs_get(&fpu_test_child_a, nullptr, 0, sizeof(out), &out, nullptr), 0);
	KEXPECT_EQ(t, out.cwd, in.cwd);
	KEXPECT_EQ(t, out.swd, in.swd);
	KEXPECT_EQ(t, out.twd, in.twd);
	KEXPECT_EQ(t, out.fip, in.fip);
	KEXPECT_EQ(t, out.foo, in.foo);
	KEXPECT_MEMEQ(t, out.st_space, in.st_space, sizeof(in.st_space));
	/* The SSE registers are not part of this set. */
	KEXPECT_EQ(t, fpu->state.fxsave.xmm_space[3], 0x03030303u);

	/* A partial write changes only its bytes; a partial read sees the same window. */
	u32 cw = 0xffff007f;
	KEXPECT_EQ(t, fpregs_set(&fpu_test_child_a, nullptr, 0, 4, &cw, nullptr), 0);
	u32 pair[2] = {};
	KEXPECT_EQ(t, fpregs_get(&fpu_test_child_a, nullptr, 0, 8, pair, nullptr), 0);
	KEXPECT_EQ(t, pair[0], cw);
	KEXPECT_EQ(t, pair[1], in.swd);
	KEXPECT_EQ(t, fpu->state.fxsave.rip, (u64)in.fip);
}

static void fpu_regset_xfpregs(struct ktest *t)
{
	struct fpu *fpu = prepare_child(&fpu_test_child_a);
	static struct fxregs_state img;
	KEXPECT_EQ(t, xfpregs_get(&fpu_test_child_a, nullptr, 0, sizeof(img), &img, nullptr), 0);
	KEXPECT_MEMEQ(t, &img, &fpu->state.fxsave, 464);
	/* MXCSR bits the CPU does not accept are dropped on the way in. */
	img.mxcsr = 0xffffffffu;
	img.xmm_space[0] = 0xdeadbeef;
	if (use_xsave())
		fpu->state.xsave.header.xfeatures = 0;
	KEXPECT_EQ(t, xfpregs_set(&fpu_test_child_a, nullptr, 0, sizeof(img), &img, nullptr), 0);
	KEXPECT_EQ(t, fpu->state.fxsave.mxcsr, mxcsr_feature_mask);
	KEXPECT_EQ(t, fpu->state.fxsave.xmm_space[0], 0xdeadbeefu);
	if (use_xsave())
		KEXPECT_EQ(t, fpu->state.xsave.header.xfeatures, XFEATURE_MASK_FPSSE);
	/* A window in the middle of the set. */
	u32 x;
	KEXPECT_EQ(t, xfpregs_get(&fpu_test_child_a, nullptr, 160, 4, &x, nullptr), 0);
	KEXPECT_EQ(t, x, 0xdeadbeefu);
}

static void fpu_regset_xstate(struct ktest *t)
{
	prepare_child(&fpu_test_child_a);
	if (!use_xsave()) {
		KEXPECT_EQ(t, xstateregs_get(&fpu_test_child_a, nullptr, 0, 512, std_buf, nullptr), -ENODEV);
		KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 0, 512, std_buf, nullptr), -ENODEV);
		return;
	}
	struct fpu *fpu = task_fpu(&fpu_test_child_a);
	unsigned int n = fpu_user_xstate_size;
	KEXPECT_EQ(t, xstateregs_get(&fpu_test_child_a, nullptr, 0, n, std_buf, nullptr), 0);
	KEXPECT_MEMEQ(t, std_buf + 464, xstate_fx_sw_bytes, 48);
	KEXPECT_EQ(t, ((struct xstate_header *)(std_buf + 512))->xfeatures, XFEATURE_MASK_FPSSE);

	/* Round trip with a change in the SSE area. */
	((struct fxregs_state *)std_buf)->xmm_space[5] = 0xcafef00d;
	KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 0, n, std_buf, nullptr), 0);
	KEXPECT_EQ(t, fpu->state.fxsave.xmm_space[5], 0xcafef00du);
	KEXPECT_EQ(t, fpu->last_cpu, FPU_NO_CPU);

	/* One byte short, or not from the start: refused before anything changes. */
	fpu->state.fxsave.xmm_space[5] = 0x0bad0bad;
	KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 0, n - 1, std_buf, nullptr), -EFAULT);
	KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 64, n, std_buf, nullptr), -EFAULT);
	KEXPECT_EQ(t, fpu->state.fxsave.xmm_space[5], 0x0bad0badu);

	/* A compacted-format header: -EINVAL and the initial state, nothing half-written. */
	((struct xstate_header *)(std_buf + 512))->xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | 3;
	KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 0, n, std_buf, nullptr), -EINVAL);
	KEXPECT_EQ(t, fpu->state.fxsave.xmm_space[5], 0u);
	KEXPECT_EQ(t, fpu->state.fxsave.cwd, (u16)0x037f);
	KEXPECT_EQ(t, fpu->state.fxsave.mxcsr, 0x1f80u);
	KEXPECT_EQ(t, fpu->state.xsave.header.xcomp_bv,
		   using_compacted_format() ? XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask : 0ULL);

	/* Reserved MXCSR bits never stay. */
	((struct xstate_header *)(std_buf + 512))->xcomp_bv = 0;
	((struct fxregs_state *)std_buf)->mxcsr = 0xffff1f80u;
	KEXPECT_EQ(t, xstateregs_set(&fpu_test_child_a, nullptr, 0, n, std_buf, nullptr), 0);
	KEXPECT_EQ(t, fpu->state.fxsave.mxcsr, 0xffff1f80u & mxcsr_feature_mask);
}

/* The core-dump helper reads the current task's live registers. */
static void fpu_regset_dump_fpu(struct ktest *t)
{
	fresh_current_fpu();
	fcw_write(0x0a7f);
	struct user_i387_ia32_struct rec;
	memset(&rec, 0, sizeof(rec));
	KEXPECT_EQ(t, dump_fpu(nullptr, &rec), 1);
	KEXPECT_EQ(t, rec.cwd, 0xffff0a7fu);
	KEXPECT_EQ(t, rec.twd, 0xffffffffu);
	KEXPECT_FALSE(t, fpu_needs_load(current));
	fpu__clear(current_fpu());
}

KTEST_SUITE(fpu_regset, KTEST_CASE(fpu_regset_tags), KTEST_CASE(fpu_regset_fpregs_round_trip),
	    KTEST_CASE(fpu_regset_xfpregs), KTEST_CASE(fpu_regset_xstate),
	    KTEST_CASE(fpu_regset_dump_fpu));
