/*
 * Debug dump of the interrupt controllers at the end of boot ("apic=verbose" or "apic=debug"):
 * the 8259A registers, each local APIC up to "show_lapic=" CPUs, and the I/O APICs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/cpufeature.h>

static unsigned int show_lapic = 1;

static int __init setup_show_lapic(char *arg)
{
	int num = -1;
	if (!arg)
		return 0;
	if (!strcmp(arg, "all")) {
		show_lapic = NR_CPUS;
	} else if (!kstrtoint(arg, 0, &num) && num >= 0) {
		show_lapic = (unsigned int)num;
	}
	return 1;
}
__setup("show_lapic=", setup_show_lapic);

static void print_APIC_field(int base)
{
	printk(KERN_DEBUG);
	for (int i = 0; i < 8; i++)
		pr_cont("%08x", apic_read((u32)(base + i * 0x10)));
	pr_cont("\n");
}

static void print_local_APIC(void)
{
	printk(KERN_DEBUG "printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(),
	       hard_smp_processor_id());
	u32 v = apic_read(APIC_ID);
	printk(KERN_INFO "... APIC ID:      %08x (%01x)\n", v, read_apic_id());
	v = apic_read(APIC_LVR);
	printk(KERN_INFO "... APIC VERSION: %08x\n", v);
	u32 ver = GET_APIC_VERSION(v);
	int maxlvt = lapic_get_maxlvt();

	v = apic_read(APIC_TASKPRI);
	printk(KERN_DEBUG "... APIC TASKPRI: %08x (%02x)\n", v, v & APIC_TPRI_MASK);
	if (APIC_INTEGRATED(ver)) {
		if (!APIC_XAPIC(ver)) {
			v = apic_read(APIC_ARBPRI);
			printk(KERN_DEBUG "... APIC ARBPRI: %08x (%02x)\n", v, v & 0xFF);
		}
		v = apic_read(APIC_PROCPRI);
		printk(KERN_DEBUG "... APIC PROCPRI: %08x\n", v);
	}
	if (maxlvt == 3) {
		v = apic_read(APIC_RRR);
		printk(KERN_DEBUG "... APIC RRR: %08x\n", v);
	}
	v = apic_read(APIC_LDR);
	printk(KERN_DEBUG "... APIC LDR: %08x\n", v);
	if (!x2apic_mode) {
		v = apic_read(APIC_DFR);
		printk(KERN_DEBUG "... APIC DFR: %08x\n", v);
	}
	v = apic_read(APIC_SPIV);
	printk(KERN_DEBUG "... APIC SPIV: %08x\n", v);

	printk(KERN_DEBUG "... APIC ISR field:\n");
	print_APIC_field(APIC_ISR);
	printk(KERN_DEBUG "... APIC TMR field:\n");
	print_APIC_field(APIC_TMR);
	printk(KERN_DEBUG "... APIC IRR field:\n");
	print_APIC_field(APIC_IRR);

	if (APIC_INTEGRATED(ver)) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		v = apic_read(APIC_ESR);
		printk(KERN_DEBUG "... APIC ESR: %08x\n", v);
	}
	u64 icr = apic_icr_read();
	printk(KERN_DEBUG "... APIC ICR: %08x\n", (u32)icr);
	printk(KERN_DEBUG "... APIC ICR2: %08x\n", (u32)(icr >> 32));
	printk(KERN_DEBUG "... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt > 3)
		printk(KERN_DEBUG "... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	printk(KERN_DEBUG "... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	printk(KERN_DEBUG "... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt > 2)
		printk(KERN_DEBUG "... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	printk(KERN_DEBUG "... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	printk(KERN_DEBUG "... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	printk(KERN_DEBUG "... APIC TDCR: %08x\n", apic_read(APIC_TDCR));

	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(APIC_EFEAT);
		unsigned int n = (v >> 16) & 0xff;
		printk(KERN_DEBUG "... APIC EFEAT: %08x\n", v);
		printk(KERN_DEBUG "... APIC ECTRL: %08x\n", apic_read(APIC_ECTRL));
		for (unsigned int i = 0; i < n && i < APIC_EILVT_NR_MAX; i++)
			printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(APIC_EILVTn(i)));
	}
	pr_cont("\n");
}

static void print_PIC(void)
{
	if (!nr_legacy_irqs())
		return;
	printk(KERN_DEBUG "\nprinting PIC contents\n");

	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	unsigned int v = inb(0xa1) << 8 | inb(0x21);
	printk(KERN_DEBUG "... PIC  IMR: %04x\n", v);
	v = inb(0xa0) << 8 | inb(0x20);
	printk(KERN_DEBUG "... PIC  IRR: %04x\n", v);
	outb(0x0b, 0xa0);
	outb(0x0b, 0x20);
	v = inb(0xa0) << 8 | inb(0x20);
	outb(0x0a, 0xa0);
	outb(0x0a, 0x20);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	printk(KERN_DEBUG "... PIC  ISR: %04x\n", v);
	v = inb(0x4d1) << 8 | inb(0x4d0);
	printk(KERN_DEBUG "... PIC ELCR: %04x\n", v);
}

static int __init print_ICs(void)
{
	if (apic_verbosity == APIC_QUIET)
		return 0;
	print_PIC();
	if (!boot_cpu_has(X86_FEATURE_APIC) && !(smp_found_config && !disable_apic))
		return 0;
	/* Other CPUs are not running yet: only this one's registers can be read. */
	if (show_lapic > 0 && !disable_apic)
		print_local_APIC();
	print_IO_APICs();
	return 0;
}
late_initcall(print_ICs);
