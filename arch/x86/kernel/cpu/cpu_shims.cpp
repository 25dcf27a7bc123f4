/*
 * Placeholders for what CPU identification calls in other subsystems. Each is weak: the
 * owner's definition replaces it when that subsystem lands. They do the least that keeps
 * identification correct on one CPU (no APIC driver, no NUMA, no PCI layer, no FPU set-up).
 */
#include "cpu.h"
#include <quarn/init.h>
#include <asm/io.h>
#include <asm/hypervisor.h>

/* Globals of other subsystems. */
__weak int node_reclaim_distance = 30;

__weak void select_idle_routine(const struct cpuinfo_x86 *c) {}
__weak void perf_check_microcode(void) {}
__weak void check_enable_amd_mmconf_dmi(void) {}
__weak void fam10h_check_enable_mmcfg(void) {}


/* Early PCI configuration access, mechanism 1. */
__weak u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	return inl(0xcfc);
}

/* One memory node, node 0, holds every CPU. */
__weak struct amd_northbridge *node_to_amd_nb(int node) { return nullptr; }

/* No CPU frequency driver: the frequency sampler's figure stands. */
__weak unsigned int cpufreq_quick_get(unsigned int cpu) { return 0; }

/* Hypervisor records of the other hypervisors' support code: none detects anything yet. */
#define WEAK_HYPERVISOR(var, name, type, ignore_nopv)                \
	extern const struct hypervisor_x86 var __weak;                 \
	const struct hypervisor_x86 var = { name, nullptr, type, {}, {}, ignore_nopv }
WEAK_HYPERVISOR(x86_hyper_xen_pv, "Xen PV", X86_HYPER_XEN_PV, true);
WEAK_HYPERVISOR(x86_hyper_xen_hvm, "Xen HVM", X86_HYPER_XEN_HVM, true);
WEAK_HYPERVISOR(x86_hyper_jailhouse, "Jailhouse", X86_HYPER_JAILHOUSE, true);
