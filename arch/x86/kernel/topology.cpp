/* Registration of every present processor with the device model, and whether CPU 0 may go offline. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpu.h>
#include <quarn/percpu.h>
#include <quarn/node.h>
#include <quarn/nodemask.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static DEFINE_PER_CPU(struct cpu, cpu_devices);
static int cpu0_hotpluggable;

static int __init enable_cpu0_hotplug(char *str)
{
	cpu0_hotpluggable = 1;
	return 1;
}
__setup("cpu0_hotplug", enable_cpu0_hotplug);

int arch_register_cpu(int num)
{
	struct cpuinfo_x86 *c = &cpu_data(num);
	if (c->x86_vendor != X86_VENDOR_INTEL || boot_cpu_has(X86_FEATURE_XENPV))
		cpu0_hotpluggable = 0;
	per_cpu(cpu_devices, num).hotpluggable = num || cpu0_hotpluggable;
	return register_cpu(&per_cpu(cpu_devices, num), num);
}

void arch_unregister_cpu(int num)
{
	unregister_cpu(&per_cpu(cpu_devices, num));
}

static int __init topology_init(void)
{
	int nid;
	for_each_online_node(nid)
		(void)register_one_node(nid);
	unsigned int i;
	for_each_present_cpu(i)
		(void)arch_register_cpu((int)i);
	return 0;
}
subsys_initcall(topology_init);
