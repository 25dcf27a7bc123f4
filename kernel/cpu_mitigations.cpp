/* The "mitigations=" boot option: one switch over every CPU vulnerability mitigation. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/cpu_smt.h>

static int cpu_mitigations = CPU_MITIGATIONS_AUTO;

int mitigations_parse_cmdline(const char *arg)
{
	if (!arg)
		arg = "";
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}

static int __init mitigations_parse_param(char *arg)
{
	return mitigations_parse_cmdline(arg);
}
early_param("mitigations", mitigations_parse_param);

bool cpu_mitigations_off(void)
{
	return cpu_mitigations == CPU_MITIGATIONS_OFF;
}

bool cpu_mitigations_auto_nosmt(void)
{
	return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT;
}
