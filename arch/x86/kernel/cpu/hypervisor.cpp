/*
 * Hypervisor detection: every known hypervisor's detector is asked for a priority, the
 * highest wins, and its start-up and run-time hooks replace the platform defaults.
 */
#include "cpu.h"
#include <quarn/init.h>
#include <asm/hypervisor.h>

enum x86_hypervisor_type x86_hyper_type = X86_HYPER_NATIVE;
bool nopv;

/* In probe order. */
static const struct hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_xen_pv, &x86_hyper_xen_hvm, &x86_hyper_vmware, &x86_hyper_ms_hyperv,
	&x86_hyper_kvm, &x86_hyper_jailhouse, &x86_hyper_acrn,
};

static int __init parse_nopv(char *arg)
{
	nopv = true;
	return 0;
}
early_param("nopv", parse_nopv);

const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *table,
						      unsigned int n, bool skip_nopv)
{
	const struct hypervisor_x86 *h = nullptr;
	u32 max_pri = 0;

	for (unsigned int i = 0; i < n; i++) {
		const struct hypervisor_x86 *p = table[i];
		if (skip_nopv && !p->ignore_nopv)
			continue;
		if (!p->detect)
			continue;
		/* Strictly higher replaces: the first of equals wins. */
		u32 pri = p->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = p;
		}
	}
	return h;
}

/* The hooks the hypervisor provides replace the platform's defaults; the others stay. */
static void copy_hooks(const struct hypervisor_x86 *h)
{
	const struct x86_hyper_init &in = h->init;
	struct x86_hyper_init &out = x86_init.hyper;
	if (in.init_platform)
		out.init_platform = in.init_platform;
	if (in.guest_late_init)
		out.guest_late_init = in.guest_late_init;
	if (in.x2apic_available)
		out.x2apic_available = in.x2apic_available;
	if (in.init_mem_mapping)
		out.init_mem_mapping = in.init_mem_mapping;
	if (in.init_after_bootmem)
		out.init_after_bootmem = in.init_after_bootmem;
	if (h->runtime.pin_vcpu)
		x86_platform.hyper.pin_vcpu = h->runtime.pin_vcpu;
}

void __init init_hypervisor_platform(void)
{
	const struct hypervisor_x86 *h = detect_hypervisor_vendor(hypervisors, ARRAY_SIZE(hypervisors), nopv);
	if (!h)
		return;

	pr_info("Hypervisor detected: %s\n", h->name);
	copy_hooks(h);
	x86_hyper_type = h->type;
	x86_init.hyper.init_platform();
}
