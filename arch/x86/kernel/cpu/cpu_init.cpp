/*
 * Per-CPU processor state: each CPU's descriptor table, task-state segment with its
 * interrupt-stack table and I/O bitmap, segment registers, the system-call MSRs and the
 * debug registers, set up by cpu_init on the CPU itself as it starts.
 */
#include "cpu.h"
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/msr-index.h>
#include <asm/setup.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/extable.h>
#include <asm/asm.h>
#include <asm/smp.h>
#include <asm/apic.h>
#include <asm/microcode.h>
#include <asm/fpu/api.h>
#include <quarn/topology.h>
#include <asm/mmu_context.h>


/* Flags SYSCALL clears: TF, IF, DF, IOPL (both bits), NT and AC. */

static constexpr unsigned long SYSCALL_FLAGS_MASK = 0x47700;
static_assert(SYSCALL_FLAGS_MASK == (0x100 | 0x200 | 0x400 | 0x3000 | 0x4000 | 0x40000));

/* --- per-CPU data ------------------------------------------------------------------------ */

/* The TSS: CPU 0's task-stack top is the boot task's from the start. */
DEFINE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw) = {
	.x86_tss = {
		.reserved1 = 0,
		.sp0 = 0,
		.sp1 = (u64)(init_thread_union + THREAD_SIZE),
		.sp2 = 0,
		.reserved2 = 0,
		.ist = {},
		.reserved3 = 0,
		.reserved4 = 0,
		.reserved5 = 0,
		.io_bitmap_base = IO_BITMAP_OFFSET,
	},
	.io_bitmap = {},
};

/* The exception stacks, in the layout of the CPU entry area (guard pages included). */
DEFINE_PER_CPU_PAGE_ALIGNED(struct cea_exception_stacks, exception_stacks);
DEFINE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);

/* The entry (trampoline) stack that ring transitions land on. */
struct entry_stack_page {
	char stack[PAGE_SIZE];
} __aligned(PAGE_SIZE);
static DEFINE_PER_CPU_PAGE_ALIGNED(struct entry_stack_page, entry_stack_storage);

__weak struct desc_struct *get_cpu_gdt_ro(int cpu)
{
	/* Without a read-only alias in the CPU entry area, the table is its own alias. */
	return get_cpu_gdt_rw((unsigned int)cpu);
}

__weak struct tss_struct *cpu_entry_tss(int cpu)
{
	return &per_cpu(cpu_tss_rw, cpu);
}

__weak unsigned long cpu_entry_stack_top(int cpu)
{
	return (unsigned long)(per_cpu(entry_stack_storage, cpu).stack + PAGE_SIZE);
}

/* --- descriptor tables -------------------------------------------------------------------- */

void load_direct_gdt(int cpu)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)get_cpu_gdt_rw((unsigned)cpu) };
	native_load_gdt(&gdt_descr);
}

/*
 * From here on the CPU addresses its table through the read-only alias. The processor writes
 * a descriptor's accessed bit when it loads a selector whose bit is clear, which faults on a
 * read-only table: every code and data descriptor therefore carries the bit from the start.
 */
void load_fixmap_gdt(int cpu)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)get_cpu_gdt_ro(cpu) };
	native_load_gdt(&gdt_descr);
}

/* GS selector null, GS base = the CPU's per-CPU offset (the base every %gs access adds). */
void load_percpu_segment(int cpu)
{
	loadsegment_gs_raw(0);
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

void switch_to_new_gdt(int cpu)
{
	load_direct_gdt(cpu);
	load_percpu_segment(cpu);
}

/* The per-CPU number segment: user space reads (node << 12) | cpu back with LSL. */
static void setup_getcpu(int cpu)
{
	unsigned long cpudata = ((unsigned long)cpu_to_node(cpu) << VDSO_CPUNODE_BITS) | (unsigned)cpu;
	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		wrmsrl(MSR_TSC_AUX, cpudata);
	struct desc_struct d = desc_struct::make(DESC_FLAGS_CPUNODE, 0, (u32)cpudata);
	write_gdt_entry(get_cpu_gdt_rw((unsigned)cpu), GDT_ENTRY_CPUNODE, &d, 0);
}

static void set_tss_desc(int cpu, struct tss_struct *tss)
{
	struct ldttss_desc d = ldttss_desc::make(DESC_TSS, (unsigned long)tss, TSS_LIMIT);
	write_gdt_entry(get_cpu_gdt_rw((unsigned)cpu), GDT_ENTRY_TSS, &d, DESC_TSS);
}

/* --- system-call MSRs --------------------------------------------------------------------- */

/* A write that the processor may refuse (SYSENTER MSRs on processors without SYSENTER). */
static int wrmsrl_tolerant(u32 msr, u64 val)
{
	int err = 0;
	__asm__ __volatile__("1:	wrmsr\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl $-5, %0\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(err)
			     : "c"(msr), "a"((u32)val), "d"((u32)(val >> 32))
			     : "memory");
	return err;
}

void syscall_init(void)
{
	wrmsrl(MSR_STAR, (u64)((u64)__USER32_CS << 16 | __KERNEL_CS) << 32);
	wrmsrl(MSR_LSTAR, (unsigned long)entry_SYSCALL_64);
	wrmsrl(MSR_CSTAR, (unsigned long)entry_SYSCALL_compat);
	int cpu = smp_processor_id();
	(void)wrmsrl_tolerant(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
	(void)wrmsrl_tolerant(MSR_IA32_SYSENTER_ESP, cpu_entry_stack_top(cpu));
	(void)wrmsrl_tolerant(MSR_IA32_SYSENTER_EIP, (unsigned long)entry_SYSENTER_compat);
	wrmsrl(MSR_SYSCALL_MASK, SYSCALL_FLAGS_MASK);
}

/* --- cpu_init ----------------------------------------------------------------------------- */

static void wait_for_master_cpu(int cpu)
{
	if (WARN(cpumask_test_and_set_cpu(cpu, &cpu_initialized_mask_bits),
		 "CPU#%d already initialized!\n", cpu))
		return;
	if (cpu == 0)
		cpumask_set_cpu(0, &cpu_callout_mask_bits);
	while (!cpumask_test_cpu((unsigned)cpu, &cpu_callout_mask_bits))
		cpu_relax();
}

static void clear_all_debug_regs(void)
{
	unsigned long zero = 0;
	__asm__ __volatile__("mov %0, %%db0\n\tmov %0, %%db1\n\tmov %0, %%db2\n\t"
			     "mov %0, %%db3\n\tmov %0, %%db6\n\tmov %0, %%db7" ::"r"(zero));
}

/* Give the CPU's TSS its exception-stack tops, once (a CPU brought up again keeps them). */
static void setup_ist_stacks(struct tss_struct *t, struct cea_exception_stacks *es)
{
	if (t->x86_tss.ist[0])
		return;
	t->x86_tss.ist[IST_INDEX_DF] = (unsigned long)es + CEA_ESTACK_TOP_DF;
	t->x86_tss.ist[IST_INDEX_NMI] = (unsigned long)es + CEA_ESTACK_TOP_NMI;
	t->x86_tss.ist[IST_INDEX_DB] = (unsigned long)es + CEA_ESTACK_TOP_DB;
	t->x86_tss.ist[IST_INDEX_MCE] = (unsigned long)es + CEA_ESTACK_TOP_MCE;
}

void cpu_init(void)
{
	int cpu = smp_processor_id();
	struct tss_struct *t = &per_cpu(cpu_tss_rw, cpu);

	wait_for_master_cpu(cpu);
	if (cpu)
		load_ucode_ap();

	if (cpu_to_node(cpu) == 0 && early_cpu_to_node(cpu) >= 0)
		numa_set_node(cpu, early_cpu_to_node(cpu));
	setup_getcpu(cpu);

	pr_debug("Initializing CPU#%d\n", cpu);
	cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	switch_to_new_gdt(cpu);
	loadsegment_fs(0);
	load_current_idt();

	syscall_init();
	wrmsrl(MSR_FS_BASE, 0);
	wrmsrl(MSR_KERNEL_GS_BASE, 0);
	barrier();
	x86_configure_nx();
	x2apic_setup();

	per_cpu(cea_exception_stacks, cpu) = &per_cpu(exception_stacks, cpu);
	setup_ist_stacks(t, per_cpu(cea_exception_stacks, cpu));
	t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
	for (unsigned long &w : t->io_bitmap)
		w = ~0UL;

	/* The CPU runs on the initial memory map; no task has a user map yet. */
	initialize_tlbstate_and_flush();

	set_tss_desc(cpu, cpu_entry_tss(cpu));
	native_load_tr_desc();
	t->x86_tss.sp0 = cpu_entry_stack_top(cpu);

	native_load_ldt_null();
	clear_all_debug_regs();
	fpu__init_cpu();

	load_fixmap_gdt(cpu);
}
