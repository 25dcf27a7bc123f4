/*
 * x86 SMP bring-up: the possible-CPU map from the firmware's processor list, the INIT/STARTUP
 * wake-up of another CPU through the real-mode trampoline, the hand-shake with the starting CPU
 * and its own start-up path, the sibling and package maps, and taking a CPU down again.
 */
#define pr_fmt(fmt) "smpboot: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/bootsteps.h>
#include <quarn/cpumask.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/smpboot.h>
#include <quarn/sched.h>
#include <quarn/sched_clock.h>
#include <quarn/sched/topology.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/slab.h>
#include <quarn/topology.h>
#include <quarn/spinlock.h>
#include <quarn/mc146818rtc.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <asm/processor.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/io_apic.h>
#include <asm/smp.h>
#include <asm/topology.h>
#include <asm/realmode.h>
#include <asm/desc.h>
#include <asm/setup.h>
#include <asm/stacktrace.h>
#include <asm/irq.h>
#include <asm/espfix.h>
#include <asm/mtrr.h>
#include <asm/tsc.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/hw_irq.h>
#include <asm/fpu/internal.h>
#include <asm/paravirt.h>
#include <asm/spec-ctrl.h>
#include <asm/alternative.h>
#include <quarn/cpuidle.h>
#include <quarn/nmi.h>

extern unsigned long loops_per_jiffy;

/* --- state ---------------------------------------------------------------------------------- */

struct cpumask cpu_initialized_mask_bits;
struct cpumask cpu_callout_mask_bits;
struct cpumask cpu_callin_mask_bits;
struct cpumask cpu_sibling_setup_mask_bits;

DEFINE_PER_CPU(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU(cpumask_var_t, cpu_core_map);
DEFINE_PER_CPU(cpumask_var_t, cpu_die_map);
DEFINE_PER_CPU(cpumask_var_t, cpu_llc_shared_map);

static unsigned int logical_packages;
static unsigned int logical_die;
unsigned int __max_logical_packages;
int __max_smt_threads = 1;
bool x86_has_numa_in_package;
bool x86_topology_update;

/* Microseconds between INIT assert and de-assert; all ones: not set on the command line. */
static constexpr unsigned int UDELAY_UNSET = ~0U;
unsigned int init_udelay = UDELAY_UNSET;
static int setup_possible_cpus = -1;
static int total_cpus;
static u32 cpu0_logical_apicid;

static int __init cpu_init_udelay(char *str)
{
	unsigned long v;

	if (!str || kstrtoul(str, 0, &v) || v > UDELAY_UNSET - 1)
		return -EINVAL;
	init_udelay = (unsigned int)v;
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

static int __init _setup_possible_cpus(char *str)
{
	int v;

	if (!str || kstrtoint(str, 0, &v) || v < 0)
		return -EINVAL;
	setup_possible_cpus = v;
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

/* --- platform operations -------------------------------------------------------------------- */

struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cpu_up = native_cpu_up,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

int __cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	return smp_ops.cpu_up(cpu, tidle);
}

int __cpu_disable(void)
{
	return smp_ops.cpu_disable();
}

void __cpu_die(unsigned int cpu)
{
	smp_ops.cpu_die(cpu);
}

void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
}

void arch_enable_nonboot_cpus_begin(void)
{
	set_mtrr_aps_delayed_init();
}

void arch_enable_nonboot_cpus_end(void)
{
	mtrr_aps_init();
}

/* "nosmp" and "maxcpus=0": only the boot CPU, and no I/O APIC routing. */
void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

/* --- the possible-CPU map ------------------------------------------------------------------- */

void __init prefill_possible_map(void)
{
	int i, possible;

	/* No processor registered by the firmware tables: at least the boot CPU exists. */
	if (!num_processors) {
		if (boot_cpu_has(X86_FEATURE_APIC)) {
			int apicid = (int)boot_cpu_physical_apicid;
			int cpu = (int)hard_smp_processor_id();

			pr_warn("Boot CPU (id %d) not listed by BIOS\n", cpu);
			if (apic->cpu_present_to_apicid(0) == (int)BAD_APICID && apic->apic_id_valid((u32)apicid))
				(void)generic_processor_info(apicid, boot_cpu_apic_version);
		}
		if (!num_processors)
			num_processors = 1;
	}

	if (setup_possible_cpus == -1) {
		possible = (int)num_processors;
		/* CPUs refused at boot may be hot-added later, unless SMP is off. */
		if (setup_max_cpus)
			possible += (int)disabled_cpus;
	} else {
		possible = setup_possible_cpus;
	}

	total_cpus = max(possible, (int)(num_processors + disabled_cpus));

	if ((unsigned int)possible > nr_cpu_ids) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %u\n", possible, nr_cpu_ids);
		possible = (int)nr_cpu_ids;
	}
	if (!setup_max_cpus && possible > 1) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
		possible = 1;
	}

	nr_cpu_ids = (unsigned int)possible;
	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible, max(possible - (int)num_processors, 0));

	cpumask_clear(&__cpu_possible_mask);
	for (i = 0; i < possible; i++)
		set_cpu_possible((unsigned int)i, true);
}

/* --- logical package and die numbers -------------------------------------------------------- */

int topology_phys_to_logical_pkg(unsigned int phys_pkg)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct cpuinfo_x86 *c = &cpu_data(cpu);
		if (c->initialized && c->phys_proc_id == phys_pkg)
			return c->logical_proc_id;
	}
	return -1;
}

int topology_phys_to_logical_die(unsigned int die_id, unsigned int cur_cpu)
{
	int cpu, proc_id = cpu_data(cur_cpu).phys_proc_id;

	for_each_possible_cpu(cpu) {
		struct cpuinfo_x86 *c = &cpu_data(cpu);
		if (c->initialized && c->cpu_die_id == die_id && c->phys_proc_id == proc_id)
			return c->logical_die_id;
	}
	return -1;
}

int topology_update_package_map(unsigned int pkg, unsigned int cpu)
{
	int new_pkg = topology_phys_to_logical_pkg(pkg);

	if (new_pkg < 0) {
		new_pkg = (int)logical_packages++;
		if ((unsigned int)new_pkg != pkg)
			pr_info("CPU %u Converting physical %u to logical package %u\n", cpu, pkg, new_pkg);
	}
	cpu_data(cpu).logical_proc_id = (u16)new_pkg;
	return 0;
}

int topology_update_die_map(unsigned int die, unsigned int cpu)
{
	int new_die = topology_phys_to_logical_die(die, cpu);

	if (new_die < 0) {
		new_die = (int)logical_die++;
		if ((unsigned int)new_die != die)
			pr_info("CPU %u Converting physical %u to logical die %u\n", cpu, die, new_die);
	}
	cpu_data(cpu).logical_die_id = (u16)new_die;
	return 0;
}

/* --- CPU records ---------------------------------------------------------------------------- */

void __init smp_store_boot_cpu_info(void)
{
	struct cpuinfo_x86 *c = &cpu_data(0);

	*c = boot_cpu_data;
	c->cpu_index = 0;
	(void)topology_update_package_map(c->phys_proc_id, 0);
	(void)topology_update_die_map(c->cpu_die_id, 0);
	c->initialized = 1;
}

void smp_store_cpu_info(int id)
{
	struct cpuinfo_x86 *c = &cpu_data(id);

	/* A CPU that comes back keeps its record and its logical numbers. */
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = (u16)id;
	identify_secondary_cpu(c);
	c->initialized = 1;
}

/* --- sibling maps --------------------------------------------------------------------------- */

static const struct cpumask *mask_or_self(cpumask_var_t m, unsigned int cpu)
{
	return m ? m : cpumask_of(cpu);
}

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return mask_or_self(per_cpu(cpu_sibling_map, cpu), cpu);
}

const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return mask_or_self(per_cpu(cpu_core_map, cpu), cpu);
}

const struct cpumask *topology_die_cpumask(unsigned int cpu)
{
	return mask_or_self(per_cpu(cpu_die_map, cpu), cpu);
}

const struct cpumask *cpu_smt_mask(int cpu)
{
	return topology_sibling_cpumask((unsigned int)cpu);
}

const struct cpumask *cpu_coregroup_mask(int cpu)
{
	return mask_or_self(per_cpu(cpu_llc_shared_map, cpu), (unsigned int)cpu);
}

/* --- scheduler topology levels ------------------------------------------------------------------ */

/* Asymmetric packing joins the cache levels only while ITMT packing is switched on. */
static int x86_sched_itmt_flags(void)
{
	return READ_ONCE(sysctl_sched_itmt_enabled) == 1 ? SD_PRIORITY_PACKING : 0;
}

int x86_smt_flags(void)
{
	return SD_SHARED_CORE | SD_SHARED_CACHE | x86_sched_itmt_flags();
}

int x86_core_flags(void)
{
	return SD_SHARED_CACHE | x86_sched_itmt_flags();
}

const struct sched_domain_topology_level x86_topology[] = {
	{ cpu_smt_mask, x86_smt_flags, 0, 0, "SMT" },
	{ cpu_coregroup_mask, x86_core_flags, 0, 0, "MC" },
	{ cpu_cpu_mask, nullptr, 0, 0, "DIE" },
	{ nullptr, nullptr, 0, 0, nullptr },
};

/* A package holding several nodes: the node levels take over above the cache level. */
const struct sched_domain_topology_level x86_numa_in_package_topology[] = {
	{ cpu_smt_mask, x86_smt_flags, 0, 0, "SMT" },
	{ cpu_coregroup_mask, x86_core_flags, 0, 0, "MC" },
	{ nullptr, nullptr, 0, 0, nullptr },
};

static bool topology_sane(struct cpuinfo_x86 *c, struct cpuinfo_x86 *o, const char *name)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;

	if (cpu_to_node(cpu1) == cpu_to_node(cpu2))
		return true;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. Ignoring dependency.\n",
			cpu1, name, cpu2, cpu_to_node(cpu1), cpu_to_node(cpu2));
	}
	return false;
}

static bool match_smt(struct cpuinfo_x86 *c, struct cpuinfo_x86 *o)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		int cpu1 = c->cpu_index, cpu2 = o->cpu_index;

		if (c->phys_proc_id == o->phys_proc_id && c->cpu_die_id == o->cpu_die_id &&
		    per_cpu(cpu_llc_id, cpu1) == per_cpu(cpu_llc_id, cpu2)) {
			if (c->cpu_core_id == o->cpu_core_id)
				return topology_sane(c, o, "smt");
			if (c->cu_id != 0xff && c->cu_id == o->cu_id)
				return topology_sane(c, o, "smt");
		}
	} else if (c->phys_proc_id == o->phys_proc_id && c->cpu_die_id == o->cpu_die_id &&
		   c->cpu_core_id == o->cpu_core_id) {
		return topology_sane(c, o, "smt");
	}
	return false;
}

/* Intel model 0x55 with sub-NUMA clustering: one cache split across nodes on purpose. */
static bool snc_cpu(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	       boot_cpu_data.x86_model == 0x55;
}

static bool match_llc(struct cpuinfo_x86 *c, struct cpuinfo_x86 *o)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;

	if (per_cpu(cpu_llc_id, cpu1) == 0xFFFF || per_cpu(cpu_llc_id, cpu1) != per_cpu(cpu_llc_id, cpu2))
		return false;
	if (snc_cpu() && cpu_to_node(cpu1) != cpu_to_node(cpu2))
		return false;
	return topology_sane(c, o, "llc");
}

static bool match_pkg(struct cpuinfo_x86 *c, struct cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id;
}

static bool match_die(struct cpuinfo_x86 *c, struct cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id && c->cpu_die_id == o->cpu_die_id;
}

static void link_mask(cpumask_var_t *(*mfunc)(int), int c1, int c2)
{
	cpumask_set_cpu((unsigned int)c1, *mfunc(c2));
	cpumask_set_cpu((unsigned int)c2, *mfunc(c1));
}

static cpumask_var_t *sibling_of(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static cpumask_var_t *llc_of(int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }
static cpumask_var_t *core_of(int cpu) { return &per_cpu(cpu_core_map, cpu); }
static cpumask_var_t *die_of(int cpu) { return &per_cpu(cpu_die_map, cpu); }

void set_cpu_sibling_map(int cpu)
{
	bool has_smt = smp_num_siblings > 1;
	bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct cpuinfo_x86 *o;
	int i, threads;

	cpumask_set_cpu((unsigned int)cpu, cpu_sibling_setup_mask);

	if (!has_mp) {
		cpumask_set_cpu((unsigned int)cpu, *sibling_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, *llc_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, *core_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, *die_of(cpu));
		c->booted_cores = 1;
		return;
	}

	for_each_cpu(i, cpu_sibling_setup_mask) {
		o = &cpu_data(i);
		if (i == cpu || (has_smt && match_smt(c, o)))
			link_mask(sibling_of, cpu, i);
		if (i == cpu || match_llc(c, o))
			link_mask(llc_of, cpu, i);
	}

	/* The sibling masks are complete: count the cores of the package. */
	for_each_cpu(i, cpu_sibling_setup_mask) {
		o = &cpu_data(i);
		if (i == cpu || match_pkg(c, o)) {
			link_mask(core_of, cpu, i);
			if (cpumask_weight(*sibling_of(cpu)) == 1) {
				/* The first thread of a new core. */
				if ((int)cpumask_first(*sibling_of(i)) == i)
					c->booted_cores++;
				if (i != cpu)
					cpu_data(i).booted_cores++;
			} else if (i != cpu && !c->booted_cores) {
				c->booted_cores = cpu_data(i).booted_cores;
			}
		}
		if (match_pkg(c, o) && cpu_to_node(cpu) != cpu_to_node(i))
			x86_has_numa_in_package = true;
		if (i == cpu || match_die(c, o))
			link_mask(die_of, cpu, i);
	}

	threads = (int)cpumask_weight(*sibling_of(cpu));
	if (threads > __max_smt_threads)
		__max_smt_threads = threads;
}

static void remove_siblinginfo(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	int sibling;

	for_each_cpu(sibling, *core_of(cpu)) {
		cpumask_clear_cpu((unsigned int)cpu, *core_of(sibling));
		/* The last thread of its core leaves: one booted core fewer. */
		if (cpumask_weight(*sibling_of(cpu)) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, *die_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, *die_of(sibling));
	for_each_cpu(sibling, *sibling_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, *sibling_of(sibling));
	for_each_cpu(sibling, *llc_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, *llc_of(sibling));
	cpumask_clear(*llc_of(cpu));
	cpumask_clear(*sibling_of(cpu));
	cpumask_clear(*core_of(cpu));
	cpumask_clear(*die_of(cpu));
	c->cpu_core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu((unsigned int)cpu, cpu_sibling_setup_mask);

	int max_threads = 1;
	for_each_online_cpu(sibling) {
		if (sibling == cpu)
			continue;
		int w = (int)cpumask_weight(*sibling_of(sibling));
		if (w > max_threads)
			max_threads = w;
	}
	__max_smt_threads = max_threads;
}

bool topology_is_primary_thread(unsigned int cpu)
{
	return apic_id_is_primary_thread(x86_cpu_to_apicid[cpu]);
}

bool topology_smt_supported(void)
{
	return smp_num_siblings > 1;
}

int arch_update_cpu_topology(void)
{
	int retval = x86_topology_update;
	x86_topology_update = false;
	return retval;
}

/* --- boot CPU and preparation --------------------------------------------------------------- */

/* Through the platform operations: a hypervisor set-up may have replaced them. */
void __init smp_prepare_boot_cpu(void)
{
	smp_ops.smp_prepare_boot_cpu();
}

void __init smp_prepare_cpus(unsigned int max_cpus)
{
	smp_ops.smp_prepare_cpus(max_cpus);
}

void __init native_smp_prepare_boot_cpu(void)
{
	int me = (int)smp_processor_id();

	switch_to_new_gdt(me);
	cpumask_set_cpu((unsigned int)me, cpu_callout_mask);
	native_pv_lock_init();
}

static void disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();

	init_cpu_present(cpumask_of(0));
	init_cpu_possible(cpumask_of(0));

	if (smp_found_config)
		physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
	else
		physid_set_mask_of_physid(0, &phys_cpu_present_map);
	cpumask_set_cpu(0, *sibling_of(0));
	cpumask_set_cpu(0, *core_of(0));
	cpumask_set_cpu(0, *die_of(0));
}

static void __init smp_sanity_check(void)
{
	preempt_disable();
	if (!physid_isset(hard_smp_processor_id(), phys_cpu_present_map)) {
		pr_warn("weird, boot CPU (#%d) not listed by the BIOS\n", hard_smp_processor_id());
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}
	if (!apic->check_phys_apicid_present((int)boot_cpu_physical_apicid)) {
		pr_notice("weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}
	preempt_enable();
}

static void __init smp_quirk_init_udelay(void)
{
	if (init_udelay != UDELAY_UNSET)
		return;
	/* Modern processors need no delay between INIT and STARTUP. */
	if ((boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6) ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_HYGON && boot_cpu_data.x86 >= 0x18) ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xF)) {
		init_udelay = 0;
		return;
	}
	init_udelay = 10000;
}

void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	int i;

	for_each_possible_cpu(i)
		cpu_data(i).cpu_index = (u16)nr_cpu_ids;
	smp_store_boot_cpu_info();
	cpumask_copy(cpu_callin_mask, cpumask_of(0));
	smp_mb();

	for_each_possible_cpu(i) {
		if (!per_cpu(cpu_sibling_map, i) && !zalloc_cpumask_var(&per_cpu(cpu_sibling_map, i), GFP_KERNEL))
			panic("smpboot: no memory for CPU topology masks");
		if (!per_cpu(cpu_core_map, i) && !zalloc_cpumask_var(&per_cpu(cpu_core_map, i), GFP_KERNEL))
			panic("smpboot: no memory for CPU topology masks");
		if (!per_cpu(cpu_die_map, i) && !zalloc_cpumask_var(&per_cpu(cpu_die_map, i), GFP_KERNEL))
			panic("smpboot: no memory for CPU topology masks");
		if (!per_cpu(cpu_llc_shared_map, i) && !zalloc_cpumask_var(&per_cpu(cpu_llc_shared_map, i), GFP_KERNEL))
			panic("smpboot: no memory for CPU topology masks");
	}
	set_sched_topology(x86_topology);
	set_cpu_sibling_map(0);

	smp_sanity_check();

	switch (apic_intr_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		disable_smp();
		return;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		/* The boot CPU's local timer already runs since the interrupt mode was set up. */
		disable_smp();
		return;
	default:
		break;
	}

	if (x2apic_mode)
		cpu0_logical_apicid = apic_read(APIC_LDR);
	else
		cpu0_logical_apicid = GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));

	pr_info("CPU0: ");
	print_cpu_info(&cpu_data(0));

	set_mtrr_aps_delayed_init();
	smp_quirk_init_udelay();
	speculative_store_bypass_ht_init();
}

void __init native_smp_cpus_done(unsigned int max_cpus)
{
	int ncpus = (int)(cpu_data(0).booted_cores * __max_smt_threads);
	unsigned long bogosum = 0;
	int cpu;

	if (ncpus <= 0)
		ncpus = 1;
	__max_logical_packages = (unsigned int)DIV_ROUND_UP(total_cpus, ncpus);
	pr_info("Max logical packages: %u\n", __max_logical_packages);
	if (x86_has_numa_in_package)
		set_sched_topology(x86_numa_in_package_topology);

	for_each_cpu(cpu, cpu_callout_mask)
		bogosum += cpu_data(cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", (int)num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);

	mtrr_aps_init();
}

/* --- waking a CPU --------------------------------------------------------------------------- */

static void clear_esr(int maxlvt)
{
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
}

int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
	unsigned long send_status = 0, accept_status = 0;
	int maxlvt, num_starts, j;

	maxlvt = lapic_get_maxlvt();
	clear_esr(maxlvt);

	pr_debug("Asserting INIT\n");
	apic->icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();

	udelay(init_udelay);

	pr_debug("Deasserting INIT\n");
	apic->icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();
	smp_mb();

	num_starts = 2;
	pr_debug("#startup loops: %d\n", num_starts);
	for (j = 1; j <= num_starts; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		clear_esr(maxlvt);
		pr_debug("After apic_write\n");

		apic->icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)phys_apicid);
		udelay(init_udelay == 0 ? 10 : 300);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = apic->safe_wait_icr_idle();
		udelay(init_udelay == 0 ? 10 : 200);

		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xEF;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");

	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);
	return (int)(send_status | accept_status);
}

int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip)
{
	unsigned long send_status, accept_status;
	int maxlvt = lapic_get_maxlvt();

	apic->icr_write(APIC_DM_NMI | apic->dest_logical, (u32)apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = apic->safe_wait_icr_idle();
	udelay(200);
	clear_esr(maxlvt);
	accept_status = apic_read(APIC_ESR) & 0xEF;

	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);
	return (int)(send_status | accept_status);
}

static int num_digits(int val)
{
	int m = 10, d = 1;

	if (val < 0) {
		d++;
		val = -val;
	}
	while (val >= m) {
		m *= 10;
		d++;
	}
	return d;
}

static void announce_cpu(int cpu, int apicid)
{
	static int current_node = NUMA_NO_NODE;
	static int width, node_width;
	int node = early_cpu_to_node(cpu);

	if (!width)
		width = num_digits((int)num_possible_cpus()) + 1;
	if (!node_width)
		node_width = num_digits((int)nr_node_ids) + 1;

	if (cpu == 1)
		printk(KERN_INFO "x86: Booting SMP configuration:\n");

	if (system_state < SYSTEM_RUNNING) {
		if (node != current_node) {
			if (current_node > (-1))
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ", node);
		}
		if (cpu == 1)
			pr_cont("%*s", width + 1, " ");
		pr_cont("%*s#%d", width - num_digits(cpu), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

/* Tell the firmware where a CPU coming out of INIT through the BIOS should go. */
static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	outb(0xF, 0x70);
	outb(0xA, 0x71);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*((volatile unsigned short *)__va(0x469)) = (unsigned short)(start_eip >> 4);
	*((volatile unsigned short *)__va(0x467)) = (unsigned short)(start_eip & 0xf);
}

static void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	outb(0xF, 0x70);
	outb(0, 0x71);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*((volatile u32 *)__va(0x467)) = 0;
}

/*
 * A CPU that died after the call-out would keep the boot CPU waiting for ever in silence: the
 * wait goes on, but every ten seconds it says which CPU it waits for. Returns the number of
 * warnings given. The controlling CPU yields between polls, or spins when it must not sleep.
 */
static constexpr unsigned long BOOT_WAIT_WARN_JIFFIES = 10 * HZ;

unsigned int smpboot_wait_for_cpu(unsigned int cpu, const struct cpumask *mask, const char *what,
				  unsigned long warn_interval, bool yield)
{
	unsigned long next_warn = jiffies + warn_interval;
	unsigned int warnings = 0;

	while (!cpumask_test_cpu(cpu, mask)) {
		if (time_after(jiffies, next_warn)) {
			pr_warn("CPU%u: still waiting for it to %s\n", cpu, what);
			warnings++;
			next_warn = jiffies + warn_interval;
		}
		if (yield) {
			schedule();
		} else {
			cpu_relax();
			touch_nmi_watchdog();
		}
	}
	return warnings;
}

extern "C" struct desc_ptr early_gdt_descr;

static int do_boot_cpu(int apicid, int cpu, struct task_struct *idle, int *cpu0_nmi_registered)
{
	unsigned long start_ip = real_mode_header->trampoline_start;
	unsigned long boot_error = 0;
	unsigned long timeout;

	idle->thread.sp = (unsigned long)task_pt_regs(idle);
	early_gdt_descr.address = (unsigned long)get_cpu_gdt_rw((unsigned int)cpu);
	initial_code = (unsigned long)start_secondary;
	initial_stack = idle->thread.sp;

	(void)init_espfix_ap(cpu);

	announce_cpu(cpu, apicid);

	if (x86_platform.legacy.warm_reset) {
		smpboot_setup_warm_reset_vector(start_ip);
		/* Be paranoid about clearing the error state. */
		if (APIC_INTEGRATED(boot_cpu_apic_version)) {
			apic_write(APIC_ESR, 0);
			(void)apic_read(APIC_ESR);
		}
	}

	/* Left set by an earlier attempt that timed out. */
	cpumask_clear_cpu((unsigned int)cpu, cpu_initialized_mask);
	smp_mb();

	if (apic->wakeup_secondary_cpu) {
		boot_error = (unsigned long)apic->wakeup_secondary_cpu(apicid, start_ip);
	} else {
		preempt_disable();
		boot_error = (unsigned long)wakeup_secondary_cpu_via_init(apicid, start_ip);
		preempt_enable();
	}
	(void)cpu0_nmi_registered;

	if (!boot_error) {
		/* A sign of life within ten seconds, or the CPU counts as not booting. */
		timeout = jiffies + 10 * HZ;
		while (time_before(jiffies, timeout)) {
			if (cpumask_test_cpu((unsigned int)cpu, cpu_initialized_mask)) {
				cpumask_set_cpu((unsigned int)cpu, cpu_callout_mask);
				break;
			}
			schedule();
		}
		if (!cpumask_test_cpu((unsigned int)cpu, cpu_callout_mask))
			boot_error = (unsigned long)-1L;
	}

	if (!boot_error)
		(void)smpboot_wait_for_cpu((unsigned int)cpu, cpu_callin_mask, "call in", BOOT_WAIT_WARN_JIFFIES, true);

	if (x86_platform.legacy.warm_reset)
		smpboot_restore_warm_reset_vector();
	return (int)boot_error;
}

int common_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	int ret;

	alternatives_enable_smp();
	per_cpu(current_task, cpu) = idle;
	ret = irq_init_percpu_irqstack(cpu);
	if (ret)
		return ret;
	per_cpu(cpu_tss_rw, cpu).x86_tss.sp1 = (unsigned long)task_stack_page(idle) + THREAD_SIZE;
	initial_gs = per_cpu_offset(cpu);
	return 0;
}

int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	int apicid = apic->cpu_present_to_apicid((int)cpu);
	int cpu0_nmi_registered = 0;
	unsigned long flags;
	int err, ret = 0;

	if (apicid == (int)BAD_APICID || !physid_isset(apicid, phys_cpu_present_map) ||
	    !apic->apic_id_valid((u32)apicid)) {
		pr_err("%s: bad cpu %d\n", __func__, cpu);
		return -EINVAL;
	}

	if (cpumask_test_cpu(cpu, cpu_callin_mask)) {
		pr_debug("do_boot_cpu %d Already started\n", cpu);
		return -ENOSYS;
	}

	mtrr_save_state();

	/* x86 CPUs take themselves offline: a late death of the previous round is fine. */
	err = cpu_check_up_prepare((int)cpu);
	if (err && err != -EBUSY)
		return err;

	per_cpu(fpu_fpregs_owner_ctx, cpu) = nullptr;
	err = common_cpu_up(cpu, tidle);
	if (err)
		return err;

	err = do_boot_cpu(apicid, (int)cpu, tidle, &cpu0_nmi_registered);
	if (err) {
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
		ret = -EIO;
		goto out;
	}

	local_irq_save(flags);
	check_tsc_sync_source((int)cpu);
	local_irq_restore(flags);

	(void)smpboot_wait_for_cpu(cpu, cpu_online_mask, "come online", BOOT_WAIT_WARN_JIFFIES, false);
out:
	return ret;
}

/* --- the starting CPU ----------------------------------------------------------------------- */

static void smp_callin(void)
{
	int cpuid = (int)smp_processor_id();

	apic_ap_setup();
	smp_store_cpu_info(cpuid);
	set_cpu_sibling_map(cpuid);

	calibrate_delay();
	cpu_data(cpuid).loops_per_jiffy = loops_per_jiffy;
	pr_debug("Stack at about %p\n", &cpuid);

	wmb();
	notify_cpu_starting((unsigned int)cpuid);

	/* The boot CPU may go on. */
	cpumask_set_cpu((unsigned int)cpuid, cpu_callin_mask);
}

extern "C" [[noreturn]] void start_secondary(void *unused)
{
	cr4_init();
	load_current_idt();
	/*
	 * Anchor this CPU's scheduler clock, which stamps the log, before its first message: a
	 * CPU that never ran has no anchor and one coming back online has a stale one, and until
	 * its first tick either would stamp a constant from long ago (often 0).
	 */
	sched_clock_tick();
	cpu_init();
	x86_cpuinit.early_percpu_clock_init();
	preempt_disable();
	smp_callin();

	/* The boot CPU waits in the TSC check until this CPU joins it. */
	check_tsc_sync_target();
	speculative_store_bypass_ht_init();

	lock_vector_lock();
	set_cpu_online(smp_processor_id(), true);
	lapic_online();
	unlock_vector_lock();
	cpu_set_state_online((int)smp_processor_id());
	x86_platform.nmi_init();

	local_irq_enable();

	x86_cpuinit.setup_percpu_clockev();

	wmb();
	cpuhp_online_idle(CPUHP_AP_ONLINE_IDLE);
	/* The idle loop runs with preemption counted as enabled, like the boot CPU's. */
	preempt_enable_no_resched();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

/* --- taking a CPU down ---------------------------------------------------------------------- */

void cpu_disable_common(void)
{
	int cpu = (int)smp_processor_id();

	remove_siblinginfo(cpu);

	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, false);
	cpumask_clear_cpu((unsigned int)cpu, cpu_callout_mask);
	cpumask_clear_cpu((unsigned int)cpu, cpu_callin_mask);
	cpumask_clear_cpu((unsigned int)cpu, cpu_initialized_mask);
	unlock_vector_lock();
	numa_remove_cpu(cpu);

	fixup_irqs();
	lapic_offline();
}

int native_cpu_disable(void)
{
	int ret = lapic_can_unplug_cpu();

	if (ret)
		return ret;
	cpu_disable_common();
	/* No broadcast IPI may reach this CPU any more. */
	apic_soft_disable();
	return 0;
}

int common_cpu_die(unsigned int cpu)
{
	if (cpu_wait_death(cpu, 5)) {
		if (system_state == SYSTEM_RUNNING)
			pr_info("CPU %u is now offline\n", cpu);
		return 0;
	}
	pr_err("CPU %u didn't die...\n", cpu);
	return -1;
}

void native_cpu_die(unsigned int cpu)
{
	(void)common_cpu_die(cpu);
}

void play_dead_common(void)
{
	idle_task_exit();
	/* The controlling CPU may go on with the tear-down. */
	(void)cpu_report_death();
	local_irq_disable();
}

[[noreturn]] void hlt_play_dead(void)
{
	if (boot_cpu_data.x86 >= 4)
		__asm__ __volatile__("wbinvd" ::: "memory");
	for (;;)
		native_halt();
}

/*
 * Each pass of the idle loop, interrupts off: a CPU that was taken down leaves the loop here
 * for good; a running one re-checks its TSC_ADJUST.
 */
/* An offline CPU never gets here: the idle loop sends it to its death first. */
void arch_cpu_idle_enter(void)
{
	tsc_verify_tsc_adjust(false);
}

void native_play_dead(void)
{
	play_dead_common();
	if (cpuidle_play_dead())
		hlt_play_dead();
}
