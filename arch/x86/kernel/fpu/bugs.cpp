/* The boot check for the FDIV erratum of the x87 divider. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/fpu/internal.h>

/* The operands the erratum divides wrongly, as IEEE doubles: 4195835.0 and 3145727.0. */
static const u64 fdiv_x = 0x4150017ec0000000ULL;
static const u64 fdiv_y = 0x4147ffff80000000ULL;

/* x - (x / y) * y in x87 arithmetic: 0 on a sound divider. */
int fpu_fdiv_check_remainder(void)
{
	int remainder;
	kernel_fpu_begin();
	__asm__ __volatile__("fldl %[x]\n\t"
			     "fdivl %[y]\n\t"
			     "fmull %[y]\n\t"
			     "fsubrl %[x]\n\t"
			     "fistpl %[r]"
			     : [r] "=m"(remainder)
			     : [x] "m"(fdiv_x), [y] "m"(fdiv_y));
	kernel_fpu_end();
	return remainder;
}

void __init fpu__init_check_bugs(void)
{
	if (fpu_fdiv_check_remainder()) {
		set_cpu_bug(&boot_cpu_data, X86_BUG_FDIV);
		pr_warn("Hmm, FPU with FDIV bug\n");
	}
}
