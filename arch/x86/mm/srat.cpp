/*
 * The architecture's side of the firmware affinity table: processor entries bind local APIC
 * IDs (classic and x2APIC) to the nodes of their proximity domains.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/acpi_numa.h>
#include <quarn/nodemask.h>
#include <quarn/printk.h>
#include <asm/apic.h>
#include <asm/numa.h>

void __init acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length != sizeof(struct acpi_srat_cpu_affinity)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;

	u32 pxm = pa->proximity_domain_lo;
	if (acpi_srat_revision >= 2)
		pxm |= (u32)pa->proximity_domain_hi[0] << 8 | (u32)pa->proximity_domain_hi[1] << 16 |
		       (u32)pa->proximity_domain_hi[2] << 24;
	int node = acpi_map_pxm_to_node((int)pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}

	u32 apic_id = pa->apic_id;
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_info("SRAT: PXM %u -> APIC 0x%02x -> Node %u skipped apicid that is too big\n", pxm,
			apic_id, node);
		return;
	}
	set_apicid_to_node((int)apic_id, (s16)node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%02x -> Node %u\n", pxm, apic_id, node);
}

void __init acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa)
{
	if (srat_disabled())
		return;
	if (pa->header.length < sizeof(struct acpi_srat_x2apic_cpu_affinity)) {
		bad_srat();
		return;
	}
	if (!(pa->flags & ACPI_SRAT_CPU_ENABLED))
		return;

	u32 pxm = pa->proximity_domain;
	u32 apic_id = pa->apic_id;
	if (!apic || !apic->apic_id_valid || !apic->apic_id_valid(apic_id)) {
		pr_info("SRAT: PXM %u -> X2APIC 0x%04x ignored\n", pxm, apic_id);
		return;
	}
	int node = acpi_map_pxm_to_node((int)pxm);
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u skipped apicid that is too big\n", pxm,
			apic_id, node);
		return;
	}
	set_apicid_to_node((int)apic_id, (s16)node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u\n", pxm, apic_id, node);
}
