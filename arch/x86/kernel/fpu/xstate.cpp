/*
 * The XSAVE layout: which state components are enabled, image sizes and component offsets,
 * the boot report, XCR0 on every CPU, and the helpers that find components in an image, repair
 * images from optimised saves and convert between kernel images and the standard user layout.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>

const char *const xfeature_names[XFEATURE_MAX + 1] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"unknown xstate feature",
};

/* The capability each component needs. */
static const u16 xsave_cpuid_features[XFEATURE_MAX] = {
	X86_FEATURE_FPU,     X86_FEATURE_XMM,     X86_FEATURE_AVX,     X86_FEATURE_MPX,
	X86_FEATURE_MPX,     X86_FEATURE_AVX512F, X86_FEATURE_AVX512F, X86_FEATURE_AVX512F,
	X86_FEATURE_INTEL_PT, X86_FEATURE_PKU,
};

/* The size this system's layout of each extended component has, and its name in warnings. */
static const struct {
	const char *name;
	unsigned int size;
} xfeature_structs[XFEATURE_MAX] = {
	{ nullptr, 0 },
	{ nullptr, 0 },
	{ "XFEATURE_YMM", 256 },
	{ "XFEATURE_BNDREGS", 64 },
	{ "XFEATURE_BNDCSR", 64 },
	{ "XFEATURE_OPMASK", 64 },
	{ "XFEATURE_ZMM_Hi256", 512 },
	{ "XFEATURE_Hi16_ZMM", 1024 },
	{ nullptr, 0 },
	{ "XFEATURE_PKRU", sizeof(struct pkru_state) },
};

#define XSTATE_ALL_ONES ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u
static_assert(XFEATURE_MAX == 10);

u64 xfeatures_mask;
u32 xstate_offsets[XFEATURE_MAX] = { XSTATE_ALL_ONES };
u32 xstate_sizes[XFEATURE_MAX] = { XSTATE_ALL_ONES };
u32 xstate_comp_offsets[64];
unsigned int fpu_kernel_xstate_size;
unsigned int fpu_user_xstate_size;
u64 xstate_fx_sw_bytes[6];

static bool xfeature_enabled(int nr)
{
	return nr >= 0 && nr < XFEATURE_MAX && (xfeatures_mask & (1ULL << nr));
}

static void xstate_cpuid(int nr, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(XSTATE_CPUID, (u32)nr, eax, ebx, ecx, edx);
}

/* --- consistency checks -------------------------------------------------------------------- */

void __xstate_dump_leaves(void)
{
	static bool dumped;
	if (dumped)
		return;
	dumped = true;
	for (u32 i = 0; i < 20; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", XSTATE_CPUID, i, eax,
			ebx, ecx, edx);
	}
}

/* Warns once per site and dumps the XSAVE leaves the first time in the boot. */
#define XSTATE_WARN_ON(x)                                                            \
	do {                                                                         \
		if (WARN_ONCE(x, "XSAVE consistency problem, dumping leaves"))       \
			__xstate_dump_leaves();                                      \
	} while (0)

static void check_extended_nr(int nr)
{
	WARN_ONCE(nr < FIRST_EXTENDED_XFEATURE || nr >= XFEATURE_MAX,
		  "x86/fpu: not an extended xstate component: %d\n", nr);
}

unsigned int xfeature_size(int nr)
{
	check_extended_nr(nr);
	u32 eax, ebx, ecx, edx;
	xstate_cpuid(nr, &eax, &ebx, &ecx, &edx);
	return eax;
}

bool xfeature_is_aligned(int nr)
{
	check_extended_nr(nr);
	u32 eax, ebx, ecx, edx;
	xstate_cpuid(nr, &eax, &ebx, &ecx, &edx);
	return ecx & 2;
}

bool xfeature_is_supervisor(int nr)
{
	u32 eax, ebx, ecx, edx;
	xstate_cpuid(nr, &eax, &ebx, &ecx, &edx);
	return ecx & 1;
}

static int xfeature_uncompacted_offset(int nr)
{
	if (xfeature_is_supervisor(nr)) {
		WARN_ONCE(1, "No fixed offset for xstate %d\n", nr);
		return -1;
	}
	check_extended_nr(nr);
	u32 eax, ebx, ecx, edx;
	xstate_cpuid(nr, &eax, &ebx, &ecx, &edx);
	return (int)ebx;
}

int using_compacted_format(void)
{
	return boot_cpu_has(X86_FEATURE_XSAVES);
}

void check_xstate_against_struct(int nr)
{
	static bool warned[XFEATURE_MAX];
	if (nr < FIRST_EXTENDED_XFEATURE || nr >= XFEATURE_MAX ||
	    nr == XFEATURE_PT_UNIMPLEMENTED_SO_FAR) {
		WARN_ONCE(1, "no structure for xstate: %d\n", nr);
		XSTATE_WARN_ON(1);
		return;
	}
	unsigned int sz = xfeature_size(nr);
	if (sz != xfeature_structs[nr].size && !warned[nr]) {
		warned[nr] = true;
		WARN(1, "%s: struct is %zu bytes, cpu state %d bytes\n", xfeature_structs[nr].name,
		     (size_t)xfeature_structs[nr].size, (int)sz);
		__xstate_dump_leaves();
	}
}

/* Recompute the kernel image size from the components and compare with what CPUID said. */
static void __init do_extra_xstate_size_checks(void)
{
	int paranoid_xstate_size = FXSAVE_SIZE + XSAVE_HDR_SIZE;
	for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		check_xstate_against_struct(i);
		if (!using_compacted_format())
			XSTATE_WARN_ON(xfeature_is_supervisor(i));
		if (xfeature_is_aligned(i))
			paranoid_xstate_size = ALIGN(paranoid_xstate_size, 64);
		if (!using_compacted_format())
			paranoid_xstate_size = xfeature_uncompacted_offset(i);
		paranoid_xstate_size += (int)xfeature_size(i);
	}
	XSTATE_WARN_ON(paranoid_xstate_size != (int)fpu_kernel_xstate_size);
}

/* --- the layout ---------------------------------------------------------------------------- */

u64 xfeatures_mask_for_cpu(u64 cpuid_mask, const struct cpuinfo_x86 *c)
{
	for (int i = 0; i < XFEATURE_MAX; i++) {
		if (!cpu_has(c, xsave_cpuid_features[i]))
			cpuid_mask &= ~(1ULL << i);
	}
	return cpuid_mask & fpu__get_supported_xfeatures_mask();
}

/* Standard-format offsets and sizes of the enabled components. */
static void __init setup_xstate_features(void)
{
	xstate_offsets[XFEATURE_FP] = 0;
	xstate_sizes[XFEATURE_FP] = offsetof(struct fxregs_state, xmm_space);
	xstate_offsets[XFEATURE_SSE] = xstate_sizes[XFEATURE_FP];
	xstate_sizes[XFEATURE_SSE] = sizeof(fxregs_state::xmm_space);

	u32 last_good_offset = offsetof(struct xregs_state, extended_state_area);
	for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		u32 eax, ebx, ecx, edx;
		xstate_cpuid(i, &eax, &ebx, &ecx, &edx);
		xstate_sizes[i] = eax;
		/* A supervisor component has no place in the standard format. */
		if (ecx & 1)
			continue;
		xstate_offsets[i] = ebx;
		WARN_ONCE(last_good_offset > xstate_offsets[i], "x86/fpu: misordered xstate at %d\n",
			  last_good_offset);
		last_good_offset = xstate_offsets[i];
	}
}

static int highest_xfeature(u64 mask)
{
	int nr = 63 - __builtin_clzll(mask);
	return nr < XFEATURE_MAX ? nr : XFEATURE_MAX;
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	if (WARN_ON_ONCE(!xfeatures_needed))
		return 0;
	u64 missing = xfeatures_needed & ~xfeatures_mask;
	if (missing) {
		if (feature_name)
			*feature_name = xfeature_names[highest_xfeature(missing)];
		return 0;
	}
	if (feature_name)
		*feature_name = xfeature_names[highest_xfeature(xfeatures_needed)];
	return 1;
}

void print_xstate_feature(u64 xstate_mask)
{
	const char *feature_name;
	if (cpu_has_xfeatures(xstate_mask, &feature_name))
		pr_info("x86/fpu: Supporting XSAVE feature 0x%03llx: '%s'\n",
			(unsigned long long)xstate_mask, feature_name);
}

static void __init print_xstate_features(void)
{
	static const u64 masks[] = {
		XFEATURE_MASK_FP,      XFEATURE_MASK_SSE,        XFEATURE_MASK_YMM,
		XFEATURE_MASK_BNDREGS, XFEATURE_MASK_BNDCSR,     XFEATURE_MASK_OPMASK,
		XFEATURE_MASK_ZMM_Hi256, XFEATURE_MASK_Hi16_ZMM, XFEATURE_MASK_PKRU,
	};
	for (u64 m : masks)
		print_xstate_feature(m);
}

void setup_xstate_comp(void)
{
	xstate_comp_offsets[XFEATURE_FP] = 0;
	xstate_comp_offsets[XFEATURE_SSE] = offsetof(struct fxregs_state, xmm_space);

	if (!using_compacted_format()) {
		for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
			if (xfeature_enabled(i))
				xstate_comp_offsets[i] = xstate_offsets[i];
		}
		return;
	}

	u32 comp_sizes[XFEATURE_MAX] = {};
	for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
		if (xfeature_enabled(i))
			comp_sizes[i] = xstate_sizes[i];
	}
	xstate_comp_offsets[FIRST_EXTENDED_XFEATURE] = FXSAVE_SIZE + XSAVE_HDR_SIZE;
	for (int i = FIRST_EXTENDED_XFEATURE + 1; i < XFEATURE_MAX; i++) {
		xstate_comp_offsets[i] = xstate_comp_offsets[i - 1] + comp_sizes[i - 1];
		if (xfeature_is_aligned(i))
			xstate_comp_offsets[i] = ALIGN(xstate_comp_offsets[i], 64);
	}
}

static void __init print_xstate_offset_size(void)
{
	for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
			(int)xstate_comp_offsets[i], i, (int)xstate_sizes[i]);
	}
}

/*
 * The initial image: the hardware's own initial values for the legacy area (loaded with every
 * component in its initial state, then read back with FXSAVE); the rest stays zero.
 */
static void __init setup_init_fpu_buf(void)
{
	static bool done __initdata;
	WARN_ON_ONCE(done);
	done = true;
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return;

	setup_xstate_features();
	print_xstate_features();
	if (using_compacted_format())
		init_fpstate.xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask;

	WARN_ON_ONCE(system_state != SYSTEM_BOOTING);
	WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, ~0ULL));
	__asm__ __volatile__("fxsaveq %[fx]" : [fx] "=m"(init_fpstate.fxsave)::"memory");
}

/* Kernel and user image sizes for the components now in XCR0; -EINVAL when they do not fit. */
static int __init init_xstate_size(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	unsigned int xsave_size = ebx;
	unsigned int kernel_size = xsave_size;
	if (using_compacted_format()) {
		cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
		kernel_size = ebx;
	}
	if (kernel_size > sizeof(union fpregs_state)) {
		pr_warn("x86/fpu: xstate buffer too small (%zu < %d), disabling xsave\n",
			sizeof(union fpregs_state), (int)kernel_size);
		return -EINVAL;
	}
	fpu_kernel_xstate_size = kernel_size;
	do_extra_xstate_size_checks();
	fpu_user_xstate_size = xsave_size;
	return 0;
}

/* Something is wrong with XSAVE: go on with FXSAVE and 512-byte images. */
static void __init fpu__init_disable_system_xstate(void)
{
	xfeatures_mask = 0;
	cr4_clear_bits(X86_CR4_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
}

void __init fpu__init_system_xstate(void)
{
	static bool on_boot_cpu __initdata = true;
	WARN_ON_ONCE(!on_boot_cpu);
	on_boot_cpu = false;

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x86/fpu: x87 FPU will use %s\n", "FXSAVE");
		return;
	}
	if (boot_cpu_data.cpuid_level < XSTATE_CPUID) {
		WARN_ON_ONCE(1);
		return;
	}

	u32 eax, ebx, ecx, edx;
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	xfeatures_mask = eax + ((u64)edx << 32);
	if ((xfeatures_mask & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       (unsigned long long)xfeatures_mask);
		fpu__init_disable_system_xstate();
		return;
	}
	xfeatures_mask = xfeatures_mask_for_cpu(xfeatures_mask, &boot_cpu_data);

	/* Enable the components in XCR0: the sizes CPUID reports below depend on it. */
	fpu__init_cpu_xstate();
	if (init_xstate_size()) {
		fpu__init_disable_system_xstate();
		return;
	}

	update_regset_xstate_info(fpu_user_xstate_size, xfeatures_mask & ~XFEATURE_MASK_SUPERVISOR);
	fpu__init_prepare_fx_sw_frame();
	fpu__select_save_insn();
	setup_init_fpu_buf();
	setup_xstate_comp();
	print_xstate_offset_size();

	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		(unsigned long long)xfeatures_mask, (int)fpu_kernel_xstate_size,
		using_compacted_format() ? "compacted" : "standard");
}

void fpu__init_cpu_xstate(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_mask)
		return;
	WARN_ONCE(xfeatures_mask & XFEATURE_MASK_SUPERVISOR,
		  "x86/fpu: XSAVES supervisor states are not yet implemented.\n");
	xfeatures_mask &= ~XFEATURE_MASK_SUPERVISOR;
	cr4_set_bits(X86_CR4_OSXSAVE);
	xsetbv(XCR_XFEATURE_ENABLED_MASK, xfeatures_mask);
}

void fpu__resume_cpu(void)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(XCR_XFEATURE_ENABLED_MASK, xfeatures_mask);
}

/* --- finding and repairing components ------------------------------------------------------ */

/* Null when the component is in its initial state in this image (nothing was saved for it). */
void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return nullptr;
	if (WARN_ONCE(!xfeature_enabled(xfeature_nr), "get of unsupported state"))
		return nullptr;
	if (!(xsave->header.xfeatures & (1ULL << xfeature_nr)))
		return nullptr;
	return (u8 *)xsave + xstate_comp_offsets[xfeature_nr];
}

void *get_xsave_field_ptr(int xfeature_nr)
{
	struct fpu *fpu = current_fpu();
	fpu__save(fpu);
	return get_xsave_addr(&fpu->state.xsave, xfeature_nr);
}

/*
 * After an optimised save, components in their initial state were not written: put their
 * initial values into the image so that ptrace's legacy views show what the task would see.
 */
void fpstate_sanitize_xstate(struct fpu *fpu)
{
	if (fpu_kernel_save_insn != fpu_save_insn::xsaveopt &&
	    fpu_kernel_save_insn != fpu_save_insn::xsaves)
		return;
	struct fxregs_state *fx = &fpu->state.fxsave;
	u64 xfeatures = fpu->state.xsave.header.xfeatures;
	if ((xfeatures & xfeatures_mask) == xfeatures_mask)
		return;

	if (!(xfeatures & XFEATURE_MASK_FP)) {
		fx->cwd = FCW_DEFAULT;
		fx->swd = 0;
		fx->twd = 0;
		fx->fop = 0;
		fx->rip = 0;
		fx->rdp = 0;
		memset(fx->st_space, 0, sizeof(fx->st_space));
	}
	if (!(xfeatures & XFEATURE_MASK_SSE))
		memset(fx->xmm_space, 0, sizeof(fx->xmm_space));

	u64 absent = (xfeatures_mask & ~xfeatures) >> FIRST_EXTENDED_XFEATURE;
	for (int i = FIRST_EXTENDED_XFEATURE; absent; i++, absent >>= 1) {
		if (absent & 1) {
			u32 off = xstate_comp_offsets[i], size = xstate_sizes[i];
			memcpy((u8 *)&fpu->state + off, (u8 *)&init_fpstate + off, size);
		}
	}
}

int validate_xstate_header(const struct xstate_header *hdr)
{
	if (hdr->xfeatures & (~xfeatures_mask | XFEATURE_MASK_SUPERVISOR))
		return -EINVAL;
	if (hdr->xcomp_bv)
		return -EINVAL;
	for (u64 r : hdr->reserved) {
		if (r)
			return -EINVAL;
	}
	return 0;
}

/* --- conversion to and from the standard layout -------------------------------------------- */

/* MXCSR and its mask are saved with SSE or YMM even when the x87 part is not. */
static bool xfeatures_mxcsr_quirk(u64 xfeatures)
{
	if (!(xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)))
		return false;
	return !(xfeatures & XFEATURE_MASK_FP);
}

static constexpr unsigned int MXCSR_PAIR_OFFSET = offsetof(struct fxregs_state, mxcsr);
static constexpr unsigned int MXCSR_PAIR_SIZE = 2 * sizeof(u32);
static constexpr unsigned int SW_RESERVED_OFFSET = offsetof(struct fxregs_state, sw_reserved);

/* Copy [from, from + len) of src into dst at pos, cut at size_total. */
static void fill_gap_or_copy(void *kbuf, unsigned int pos, unsigned int len,
			     unsigned int size_total, const void *src)
{
	if (pos >= size_total)
		return;
	memcpy((u8 *)kbuf + pos, src, min(len, size_total - pos));
}

/* The header as user space sees it: the image's components, nothing else. */
static void user_header_of(struct xstate_header *header, const struct xregs_state *xsave)
{
	memset(header, 0, sizeof(*header));
	header->xfeatures = xsave->header.xfeatures & ~XFEATURE_MASK_SUPERVISOR;
}

/*
 * The standard layout in a kernel buffer, size_total bytes of it. Anything the image does not
 * provide (absent components, padding) comes from the initial image at the same offset.
 */
int copy_xstate_to_kernel(void *kbuf, struct xregs_state *xsave, unsigned int offset_start,
			  unsigned int size_total)
{
	if (offset_start)
		return -EFAULT;
	const u8 *img = (const u8 *)xsave;
	const u8 *init = (const u8 *)&init_fpstate;
	u64 xfeatures = xsave->header.xfeatures;

	/* Start from the initial image: every gap then holds initial values. */
	fill_gap_or_copy(kbuf, 0, FPU_STATE_MAX_SIZE, size_total, init);

	if (xfeatures & XFEATURE_MASK_FP)
		fill_gap_or_copy(kbuf, 0, MXCSR_PAIR_OFFSET, size_total, img);
	if (xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM))
		fill_gap_or_copy(kbuf, MXCSR_PAIR_OFFSET, MXCSR_PAIR_SIZE, size_total,
				 img + MXCSR_PAIR_OFFSET);
	if (xfeatures & XFEATURE_MASK_FP)
		fill_gap_or_copy(kbuf, 32, 128, size_total, img + 32);
	if (xfeatures & XFEATURE_MASK_SSE)
		fill_gap_or_copy(kbuf, 160, 256, size_total, img + 160);
	fill_gap_or_copy(kbuf, SW_RESERVED_OFFSET, sizeof(xstate_fx_sw_bytes), size_total,
			 xstate_fx_sw_bytes);

	struct xstate_header header;
	user_header_of(&header, xsave);
	fill_gap_or_copy(kbuf, XSAVE_HDR_OFFSET, sizeof(header), size_total, &header);

	for (int i = FIRST_EXTENDED_XFEATURE; i < XFEATURE_MAX; i++) {
		if (!(header.xfeatures & (1ULL << i)) || !xfeature_enabled(i))
			continue;
		fill_gap_or_copy(kbuf, xstate_offsets[i], xstate_sizes[i], size_total,
				 img + xstate_comp_offsets[i]);
	}
	/* Nothing beyond the largest image exists; a longer request gets zeros there. */
	if (size_total > FPU_STATE_MAX_SIZE)
		memset((u8 *)kbuf + FPU_STATE_MAX_SIZE, 0, size_total - FPU_STATE_MAX_SIZE);
	return 0;
}

/* Copy one piece to user memory if it fits completely below size_total. */
static int xstate_copyout_whole(user_ptr<void> ubuf, unsigned int pos, unsigned int len,
				unsigned int size_total, const void *src)
{
	if (pos + len > size_total)
		return 1; /* does not fit: the caller stops here */
	return copy_to_user(user_ptr<u8>(ubuf) + pos, src, len) ? -EFAULT : 0;
}

/*
 * The standard layout in user memory, without filling gaps: bytes not written keep what the
 * buffer held. The header and the software-reserved bytes are cut to fit; components are
 * written whole or not at all, and the first one that does not fit ends the copy.
 */
int copy_xstate_to_user(user_ptr<void> ubuf, struct xregs_state *xsave, unsigned int offset_start,
			unsigned int size_total)
{
	if (offset_start)
		return -EFAULT;
	user_ptr<u8> out = user_ptr<u8>(ubuf);
	const u8 *img = (const u8 *)xsave;
	struct xstate_header header;
	user_header_of(&header, xsave);

	if (size_total > XSAVE_HDR_OFFSET) {
		unsigned int n = min((unsigned int)sizeof(header), size_total - XSAVE_HDR_OFFSET);
		if (copy_to_user(out + XSAVE_HDR_OFFSET, &header, n))
			return -EFAULT;
	}

	for (int i = 0; i < XFEATURE_MAX; i++) {
		if (!(header.xfeatures & (1ULL << i)) || !xfeature_enabled(i))
			continue;
		int ret = xstate_copyout_whole(ubuf, xstate_offsets[i], xstate_sizes[i], size_total,
					       img + xstate_comp_offsets[i]);
		if (ret < 0)
			return ret;
		if (ret)
			break;
	}

	if (xfeatures_mxcsr_quirk(header.xfeatures) &&
	    xstate_copyout_whole(ubuf, MXCSR_PAIR_OFFSET, MXCSR_PAIR_SIZE, size_total,
				 img + MXCSR_PAIR_OFFSET) < 0)
		return -EFAULT;

	if (size_total > SW_RESERVED_OFFSET) {
		unsigned int n = min((unsigned int)sizeof(xstate_fx_sw_bytes),
				     size_total - SW_RESERVED_OFFSET);
		if (copy_to_user(out + SW_RESERVED_OFFSET, xstate_fx_sw_bytes, n))
			return -EFAULT;
	}
	return 0;
}

/*
 * Components present in a validated standard-layout header go to their place in the kernel
 * image; the image's xfeatures becomes the header's, keeping only its own supervisor bit.
 * read(dst, offset, len) fetches from the source; nonzero means it faulted.
 */
template <typename Reader>
static int copy_standard_to_xstate(struct xregs_state *xsave, Reader read)
{
	struct xstate_header hdr;
	if (read(&hdr, XSAVE_HDR_OFFSET, sizeof(hdr)))
		return -EFAULT;
	if (validate_xstate_header(&hdr))
		return -EINVAL;

	for (int i = 0; i < XFEATURE_MAX; i++) {
		if (!(hdr.xfeatures & (1ULL << i)))
			continue;
		if (read((u8 *)xsave + xstate_comp_offsets[i], xstate_offsets[i], xstate_sizes[i]))
			return -EFAULT;
	}
	if (xfeatures_mxcsr_quirk(hdr.xfeatures) &&
	    read(&xsave->i387.mxcsr, MXCSR_PAIR_OFFSET, MXCSR_PAIR_SIZE))
		return -EFAULT;

	xsave->header.xfeatures &= XFEATURE_MASK_SUPERVISOR;
	xsave->header.xfeatures |= hdr.xfeatures;
	return 0;
}

int copy_kernel_to_xstate(struct xregs_state *xsave, const void *kbuf)
{
	const u8 *src = (const u8 *)kbuf;
	return copy_standard_to_xstate(xsave, [src](void *dst, unsigned int off, unsigned int len) {
		memcpy(dst, src + off, len);
		return 0;
	});
}

int copy_user_to_xstate(struct xregs_state *xsave, user_ptr<const void> ubuf)
{
	user_ptr<const u8> src = user_ptr<const u8>(ubuf);
	return copy_standard_to_xstate(xsave, [src](void *dst, unsigned int off, unsigned int len) {
		return copy_from_user(dst, src + off, len) ? 1 : 0;
	});
}

/* --- protection keys ----------------------------------------------------------------------- */

/*
 * Set the rights of one key for the current task. The new PKRU value must reach both the
 * register and what the task will get back on its way to user mode: when its state is only
 * in memory (a load is pending), it is loaded first so the register write is what counts.
 */
int arch_set_user_pkey_access(struct task_struct *tsk, int pkey, unsigned long init_val)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return -EINVAL;
	if (WARN_ON_ONCE(pkey < 0 || pkey >= 16))
		return -EINVAL;

	u32 new_pkru_bits = 0;
	if (init_val & PKEY_DISABLE_ACCESS)
		new_pkru_bits |= PKRU_AD_BIT;
	if (init_val & PKEY_DISABLE_WRITE)
		new_pkru_bits |= PKRU_WD_BIT;
	int shift = pkey * PKRU_BITS_PER_PKEY;
	new_pkru_bits <<= shift;

	fpregs_lock();
	if (!fpu_task_is_kthread(tsk) && fpu_needs_load(tsk))
		fpregs_restore_userregs();
	u32 pkru = rdpkru();
	pkru &= ~((u32)(PKRU_AD_BIT | PKRU_WD_BIT) << shift);
	pkru |= new_pkru_bits;
	auto *pk = (struct pkru_state *)get_xsave_addr(&task_fpu(tsk)->state.xsave, XFEATURE_PKRU);
	if (pk)
		pk->pkru = pkru;
	if (rdpkru() != pkru)
		wrpkru(pkru);
	fpregs_unlock();
	return 0;
}

/* --- /proc/<pid>/arch_status --------------------------------------------------------------- */

extern volatile unsigned long jiffies;
static constexpr long FPU_MSEC_PER_JIFFY = 4; /* 250 Hz */

long avx512_elapsed_ms(struct task_struct *task)
{
	unsigned long timestamp = READ_ONCE(task_fpu(task)->avx512_timestamp);
	if (!timestamp)
		return -1;
	long delta = (long)(jiffies - timestamp);
	/* A stamp from the future (the counter wrapped) counts as long ago. */
	if (delta < 0 || delta > LONG_MAX / FPU_MSEC_PER_JIFFY)
		return LONG_MAX;
	return delta * FPU_MSEC_PER_JIFFY;
}

int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task)
{
	if (boot_cpu_has(X86_FEATURE_AVX512F))
		seq_printf(m, "AVX512_elapsed_ms:\t%ld\n", avx512_elapsed_ms(task));
	return 0;
}
