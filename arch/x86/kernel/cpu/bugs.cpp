/*
 * CPU bug checks and mitigations. For now check_bugs completes the boot CPU's identification;
 * the choice of speculation mitigations joins it here.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <asm/processor.h>
#include <asm/alternative.h>

void cpu_smt_check_topology(void);

void __init check_bugs(void)
{
	identify_boot_cpu();
	/* Identification has set up the SMT information: the hot-plug core may use it now. */
	cpu_smt_check_topology();
	/* The boot CPU is known: rewrite the code for it. */
	alternative_instructions();
}
