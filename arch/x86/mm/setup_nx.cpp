/* The no-execute bit: whether kernel and user mappings may carry it, and the boot report. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/setup.h>

static int disable_nx;

/* "noexec=on" allows NX, "noexec=off" forbids it; other values leave the choice alone. */
static int __init noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "on"))
		disable_nx = 0;
	else if (!strcmp(str, "off"))
		disable_nx = 1;
	x86_configure_nx();
	return 0;
}
early_param("noexec", noexec_setup);

void x86_configure_nx(void)
{
	if (boot_cpu_has(X86_FEATURE_NX) && !disable_nx)
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

void __init x86_report_nx(void)
{
	if (!boot_cpu_has(X86_FEATURE_NX)) {
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	} else if (disable_nx) {
		printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
	} else {
		printk(KERN_INFO "NX (Execute Disable) protection: active\n");
	}
}
