/*
 * FPU set-up: once at boot on the boot CPU (early options, FPU probe, initial image, MXCSR mask,
 * image sizes, task allocation size, save instruction) and on every CPU as it comes up.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <asm/cpu.h>
#include <asm/fpu/internal.h>

unsigned long arch_task_struct_size;
enum fpu_save_insn fpu_kernel_save_insn = fpu_save_insn::unset;

/* Control and x87 state every CPU needs before its first FPU instruction. */
static void fpu__init_cpu_generic(void)
{
	cr4_set_bits(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
	unsigned long cr0 = native_read_cr0();
	unsigned long want = cr0 & ~(X86_CR0_TS | X86_CR0_EM);
	if (want != cr0)
		native_write_cr0(want);
	fpu_fninit();
}

void fpu__init_cpu(void)
{
	fpu__init_cpu_generic();
	fpu__init_cpu_xstate();
}

/* The FPU capability decides whether the boot can go on: there is no math emulation. */
static void __init fpu__init_system_early_generic(struct cpuinfo_x86 *c)
{
	if (!boot_cpu_has(X86_FEATURE_CPUID) && !test_cap_bit(cpu_caps_cleared, X86_FEATURE_FPU)) {
		unsigned long cr0 = native_read_cr0() & ~(X86_CR0_TS | X86_CR0_EM);
		native_write_cr0(cr0);
		u16 fsw = 0xffff, fcw = 0xffff;
		__asm__ __volatile__("fninit\n\t"
				     "fnstsw %[sw]\n\t"
				     "fnstcw %[cw]"
				     : [sw] "+m"(fsw), [cw] "+m"(fcw));
		pr_info("x86/fpu: Probing for FPU: FSW=0x%04hx FCW=0x%04hx\n", fsw, fcw);
		if (fsw == 0 && (fcw & 0x103f) == 0x003f)
			set_cpu_cap(c, X86_FEATURE_FPU);
		else
			clear_cpu_cap(c, X86_FEATURE_FPU);
	}
	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
		halt_forever();
	}
}

/* The MXCSR bits this CPU accepts, as FXSAVE reports them (0 means the classic 0xffbf). */
static void __init fpu__init_system_mxcsr(void)
{
	static struct fxregs_state fxregs __initdata;
	__asm__ __volatile__("fxsaveq %[fx]" : [fx] "=m"(fxregs)::"memory");
	unsigned int mask = fxregs.mxcsr_mask;
	if (mask == 0)
		mask = 0x0000ffbf;
	mxcsr_feature_mask &= mask;
}

static void __init fpu__init_system_generic(void)
{
	static bool done __initdata;
	WARN_ON_ONCE(done);
	done = true;
	fpstate_init(&init_fpstate);
	fpu__init_system_mxcsr();
}

/* Without XSAVE both images are the 512-byte FXSAVE area. */
static void __init fpu__init_system_xstate_size_legacy(void)
{
	static bool done __initdata;
	WARN_ON_ONCE(done);
	done = true;
	fpu_kernel_xstate_size = sizeof(struct fxregs_state);
	fpu_user_xstate_size = sizeof(struct fxregs_state);
}

/* A task allocation ends with the register image, sized to what this CPU needs. */
static void __init fpu__init_task_struct_size(void)
{
	arch_task_struct_size = task_struct_fpu_state_offset() + fpu_kernel_xstate_size;
}

/*
 * The boot task has no user state yet: its image is the initial one, loaded on its first way to
 * user mode (the registers meanwhile hold whatever the set-up left).
 */
static void __init fpu__init_boot_task(void)
{
	struct task_struct *tsk = current;
	struct fpu *fpu = task_fpu(tsk);
	fpstate_init(&fpu->state);
	__fpu_invalidate_fpregs_state(fpu);
	fpu_set_needs_load(tsk);
}

void fpu__select_save_insn(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		fpu_kernel_save_insn = fpu_save_insn::fxsave;
	else if (boot_cpu_has(X86_FEATURE_XSAVES))
		fpu_kernel_save_insn = fpu_save_insn::xsaves;
	else if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
		fpu_kernel_save_insn = fpu_save_insn::xsaveopt;
	else
		fpu_kernel_save_insn = fpu_save_insn::xsave;
}

u64 fpu__get_supported_xfeatures_mask(void)
{
	return XFEATURES_SUPPORTED_MASK;
}

/*
 * Called once from CPU identification on the boot CPU. The early feature options come first,
 * straight from the boot command line: they decide which instructions the rest may use.
 */
void __init fpu__init_system(struct cpuinfo_x86 *c)
{
	parse_cpu_feature_clear_options(boot_command_line);
	fpu__init_system_early_generic(c);
	/* The FPU must work for the steps below. */
	fpu__init_cpu();
	fpu__init_system_generic();
	fpu__init_system_xstate_size_legacy();
	fpu__init_system_xstate();
	fpu__init_task_struct_size();
	fpu__select_save_insn();
	fpu__init_boot_task();
}
