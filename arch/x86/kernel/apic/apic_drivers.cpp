/*
 * APIC drivers: flat and physical-flat xAPIC, physical and cluster x2APIC, the no-op driver
 * used when there is no usable local APIC, and the probe order that picks one of them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/x86_init.h>

int x2apic_phys;
u32 x2apic_max_apicid;

/* The current driver: flat until the MADT or the routing set-up chooses another. */
struct apic *apic = &apic_flat;

/* ---- Common methods ---- */

int default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return x86_bios_cpu_apicid[mps_cpu];
	return BAD_APICID;
}

int default_check_phys_apicid_present(int phys_apicid)
{
	return physid_isset(phys_apicid, phys_cpu_present_map);
}

int default_apic_id_valid(u32 apicid)
{
	return apicid < 255;
}

u32 apic_default_calc_apicid(unsigned int cpu)
{
	return x86_cpu_to_apicid[cpu];
}

u32 apic_flat_calc_apicid(unsigned int cpu)
{
	return 1u << cpu;
}

bool default_check_apicid_used(physid_mask_t *map, int apicid)
{
	return physid_isset(apicid, *map);
}

void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
	*retmap = *phys_map;
}

void physid_set_mask_of_physid(int physid, physid_mask_t *map)
{
	physids_clear(*map);
	physid_set(physid, *map);
}

static int default_phys_pkg_id(int cpuid_apic, int index_msb)
{
	return cpuid_apic >> index_msb;
}

bool acpi_fadt_apic_physical(void)
{
	return !acpi_disabled && acpi_gbl_FADT.header.revision >= 3 &&
	       (acpi_gbl_FADT.flags & (1u << 19)) /* physical destination mode only */;
}

unsigned int apic_possible_cpus(void)
{
	return num_possible_cpus();
}

/* Fixed-vector IPIs by physical destination, one CPU at a time. */
static void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	apic->wait_icr_idle();
	apic->icr_write(APIC_DM_FIXED | APIC_DEST_PHYSICAL | (u32)vector, x86_cpu_to_apicid[cpu]);
	local_irq_restore(flags);
}

/*
 * The mask, all, all-but-self and self forms of a driver that sends one IPI at a time,
 * generated from its single-destination send so every such driver loops the same way.
 */
template <void (*send_one)(int cpu, int vector)>
struct ipi_per_cpu {
	static void mask(const struct cpumask *mask, int vector)
	{
		int cpu;
		for_each_cpu(cpu, mask)
			send_one(cpu, vector);
	}
	static void mask_allbutself(const struct cpumask *mask, int vector)
	{
		int cpu, self = smp_processor_id();
		for_each_cpu(cpu, mask)
			if (cpu != self)
				send_one(cpu, vector);
	}
	static void allbutself(int vector) { mask_allbutself(cpu_online_mask, vector); }
	static void all(int vector) { mask(cpu_online_mask, vector); }
	static void self(int vector) { send_one(smp_processor_id(), vector); }
};

using default_phys_ipi = ipi_per_cpu<default_send_IPI_single_phys>;

/* ---- Flat xAPIC ---- */

static u32 flat_get_apic_id(unsigned long x)
{
	return (u32)((x >> 24) & 0xFF);
}

static u32 set_apic_id(unsigned int id)
{
	return (id & 0xFF) << 24;
}

static int flat_apic_id_registered(void)
{
	return physid_isset(flat_get_apic_id(apic_read(APIC_ID)), phys_cpu_present_map);
}

static void flat_init_apic_ldr(void)
{
	unsigned long id = 1ul << smp_processor_id();
	apic_write(APIC_DFR, (u32)APIC_DFR_FLAT);
	u32 val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID((u32)id);
	apic_write(APIC_LDR, val);
}

static void default_inquire_remote_apic(int apicid)
{
	/* The remote dump belongs to SMP bring-up; only the debug verbosity would ask for it. */
	(void)apicid;
}

static int flat_acpi_madt_oem_check(char *, char *)
{
	return 1;
}

static int flat_probe(void)
{
	return 1;
}

static void native_apic_mem_eoi_write(u32 reg, u32 v)
{
	native_apic_mem_write(reg, v);
}

struct apic apic_flat = {
	.eoi_write = native_apic_mem_eoi_write,
	.native_eoi_write = nullptr,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_phys_ipi::mask,
	.send_IPI_mask_allbutself = default_phys_ipi::mask_allbutself,
	.send_IPI_allbutself = default_phys_ipi::allbutself,
	.send_IPI_all = default_phys_ipi::all,
	.send_IPI_self = default_phys_ipi::self,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = flat_probe,
	.acpi_madt_oem_check = flat_acpi_madt_oem_check,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = flat_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = flat_init_apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.name = "flat",
};

/* ---- Physical flat xAPIC ---- */

static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (acpi_fadt_apic_physical()) {
		pr_debug("system APIC only can use physical flat");
		return 1;
	}
	if (!strncmp(oem_id, "IBM", 3) && !strncmp(oem_table_id, "EXA", 3)) {
		pr_debug("IBM Summit detected, will use apic physical");
		return 1;
	}
	return 0;
}

static int physflat_probe(void)
{
	return apic == &apic_physflat || apic_possible_cpus() > 8;
}

struct apic apic_physflat = {
	.eoi_write = native_apic_mem_eoi_write,
	.native_eoi_write = nullptr,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_phys_ipi::mask,
	.send_IPI_mask_allbutself = default_phys_ipi::mask_allbutself,
	.send_IPI_allbutself = default_phys_ipi::allbutself,
	.send_IPI_all = default_phys_ipi::all,
	.send_IPI_self = default_phys_ipi::self,
	.dest_logical = 0,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = physflat_probe,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = flat_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = nullptr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.name = "physical flat",
};

/* ---- x2APIC ---- */

void x2apic_set_max_apicid(u32 apicid)
{
	x2apic_max_apicid = apicid;
}

int x2apic_apic_id_valid(u32 apicid)
{
	return !(x2apic_max_apicid && apicid > x2apic_max_apicid);
}

static u32 x2apic_get_apic_id(unsigned long id)
{
	return (u32)id;
}

static u32 x2apic_set_apic_id(unsigned int id)
{
	return id;
}

static int x2apic_id_registered(void)
{
	return 1;
}

static bool x2apic_fadt_phys(void)
{
	if (acpi_fadt_apic_physical()) {
		pr_debug("System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_phys_acpi_madt_oem_check(char *, char *)
{
	return x2apic_enabled() && (x2apic_phys || x2apic_fadt_phys());
}

static int x2apic_phys_probe(void)
{
	if (x2apic_mode && (x2apic_phys || x2apic_fadt_phys()))
		return 1;
	return apic == &apic_x2apic_phys;
}

static void x2apic_msr_eoi_write(u32 reg, u32 v)
{
	native_apic_msr_eoi_write(reg, v);
}

static void x2apic_icr_write(u32 low, u32 id)
{
	native_x2apic_icr_write(low, id);
}

static u64 x2apic_icr_read(void)
{
	return native_x2apic_icr_read();
}

static void x2apic_wait_icr_idle(void)
{
}

static u32 x2apic_safe_wait_icr_idle(void)
{
	return 0;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	native_x2apic_icr_write(APIC_DM_FIXED | APIC_DEST_PHYSICAL | (u32)vector, x86_cpu_to_apicid[cpu]);
}

using x2apic_ipi = ipi_per_cpu<x2apic_send_IPI>;

struct apic apic_x2apic_phys = {
	.eoi_write = x2apic_msr_eoi_write,
	.native_eoi_write = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = x2apic_wait_icr_idle,
	.safe_wait_icr_idle = x2apic_safe_wait_icr_idle,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_ipi::mask,
	.send_IPI_mask_allbutself = x2apic_ipi::mask_allbutself,
	.send_IPI_allbutself = x2apic_ipi::allbutself,
	.send_IPI_all = x2apic_ipi::all,
	.send_IPI_self = x2apic_ipi::self,
	.dest_logical = 0,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = x2apic_icr_read,
	.icr_write = x2apic_icr_write,
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_phys_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = nullptr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,
	.name = "physical x2apic",
};

/* Cluster x2APIC: the hardware fills LDR with the cluster number and a bit within it. */
struct cluster_mask {
	unsigned int clusterid;
	int node;
	struct cpumask mask;
};

static u32 x86_cpu_to_logical_apicid[NR_CPUS];
static struct cluster_mask *cluster_masks[NR_CPUS];
static struct cluster_mask *cluster_hotplug_mask;
/* The boot CPU's record: it opens its cluster before any allocator could prepare a spare. */
static struct cluster_mask boot_cluster_mask;

static u32 x2apic_calc_apicid(unsigned int cpu)
{
	return x86_cpu_to_logical_apicid[cpu];
}

static void init_x2apic_ldr(void)
{
	unsigned int this_cpu = smp_processor_id();
	u32 ldr = apic_read(APIC_LDR);
	x86_cpu_to_logical_apicid[this_cpu] = ldr;

	struct cluster_mask *cmsk = cluster_masks[this_cpu];
	if (!cmsk) {
		unsigned int cluster = ldr >> 16;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct cluster_mask *c = cluster_masks[cpu];
			if (c && c->clusterid == cluster) {
				cmsk = c;
				break;
			}
		}
		if (!cmsk) {
			cmsk = cluster_hotplug_mask;
			if (!cmsk && !this_cpu)
				cmsk = &boot_cluster_mask;
			cluster_hotplug_mask = nullptr;
			if (WARN_ON(!cmsk))
				return;
			cmsk->clusterid = cluster;
		}
	}
	cluster_masks[this_cpu] = cmsk;
	cpumask_set_cpu(this_cpu, &cmsk->mask);
}

int x2apic_prepare_cpu(unsigned int cpu)
{
	if (cluster_masks[cpu])
		return 0;
	if (cluster_hotplug_mask)
		return 0;
	cluster_hotplug_mask = (struct cluster_mask *)kzalloc(sizeof(struct cluster_mask), GFP_KERNEL);
	if (!cluster_hotplug_mask)
		return -ENOMEM;
	cluster_hotplug_mask->node = 0;
	return 0;
}

int x2apic_dead_cpu(unsigned int cpu)
{
	struct cluster_mask *cmsk = cluster_masks[cpu];
	if (cmsk)
		cpumask_clear_cpu(cpu, &cmsk->mask);
	return 0;
}

static int x2apic_cluster_acpi_madt_oem_check(char *, char *)
{
	return x2apic_enabled();
}

static int x2apic_cluster_probe(void)
{
	if (!x2apic_mode)
		return 0;
	init_x2apic_ldr();
	return 1;
}

struct apic apic_x2apic_cluster = {
	.eoi_write = x2apic_msr_eoi_write,
	.native_eoi_write = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = x2apic_wait_icr_idle,
	.safe_wait_icr_idle = x2apic_safe_wait_icr_idle,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_ipi::mask,
	.send_IPI_mask_allbutself = x2apic_ipi::mask_allbutself,
	.send_IPI_allbutself = x2apic_ipi::allbutself,
	.send_IPI_all = x2apic_ipi::all,
	.send_IPI_self = x2apic_ipi::self,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = x2apic_calc_apicid,
	.icr_read = x2apic_icr_read,
	.icr_write = x2apic_icr_write,
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_cluster_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = init_x2apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,
	.name = "cluster x2apic",
};

/* ---- No-op driver ---- */

static void noop_warn(void)
{
	/* The no-op driver should not be in use while a working local APIC exists. */
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
}

static void noop_write(u32, u32)
{
	noop_warn();
}

static u32 noop_read(u32)
{
	noop_warn();
	return 0;
}

static void noop_void(void)
{
}

static u32 noop_u32(void)
{
	return 0;
}

static u64 noop_icr_read(void)
{
	return 0;
}

static void noop_icr_write(u32, u32)
{
}

static void noop_send_IPI(int, int)
{
}

static void noop_send_IPI_mask(const struct cpumask *, int)
{
}

static void noop_send_IPI_vec(int)
{
}

static int noop_probe(void)
{
	return 0;
}

static int noop_apic_id_registered(void)
{
	return physid_isset(0, phys_cpu_present_map);
}

static u32 noop_get_apic_id(unsigned long)
{
	return 0;
}

static int noop_phys_pkg_id(int, int)
{
	return 0;
}

static int noop_wakeup_secondary_cpu(int, unsigned long)
{
	return -1;
}

static void noop_apicid_to_cpu_present(int phys_apicid, physid_mask_t *retmap)
{
	physid_set_mask_of_physid(phys_apicid, retmap);
}

struct apic apic_noop = {
	.eoi_write = noop_write,
	.native_eoi_write = nullptr,
	.write = noop_write,
	.read = noop_read,
	.wait_icr_idle = noop_void,
	.safe_wait_icr_idle = noop_u32,
	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask,
	.send_IPI_allbutself = noop_send_IPI_vec,
	.send_IPI_all = noop_send_IPI_vec,
	.send_IPI_self = noop_send_IPI_vec,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = noop_icr_read,
	.icr_write = noop_icr_write,
	.probe = noop_probe,
	.acpi_madt_oem_check = nullptr,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = noop_apic_id_registered,
	.check_apicid_used = default_check_apicid_used,
	.init_apic_ldr = noop_void,
	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = noop_apicid_to_cpu_present,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = noop_phys_pkg_id,
	.get_apic_id = noop_get_apic_id,
	.set_apic_id = nullptr,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.inquire_remote_apic = nullptr,
	.name = "noop",
};

/* ---- Selection ---- */

struct apic *const apic_probe_list[] = {
	&apic_x2apic_phys,
	&apic_x2apic_cluster,
	&apic_physflat,
	&apic_flat,
};
const unsigned int apic_probe_count = ARRAY_SIZE(apic_probe_list);

int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (unsigned int i = 0; i < apic_probe_count; i++) {
		struct apic *drv = apic_probe_list[i];
		if (drv->acpi_madt_oem_check && drv->acpi_madt_oem_check(oem_id, oem_table_id)) {
			if (apic != drv) {
				apic = drv;
				pr_info("Setting APIC routing to %s.\n", apic->name);
			}
			return 1;
		}
	}
	return 0;
}

void __init default_setup_apic_routing(void)
{
	enable_IR_x2apic();
	for (unsigned int i = 0; i < apic_probe_count; i++) {
		struct apic *drv = apic_probe_list[i];
		if (drv->probe && drv->probe()) {
			if (apic != drv) {
				apic = drv;
				pr_info("Switched APIC routing to %s.\n", apic->name);
			}
			break;
		}
	}
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
}
