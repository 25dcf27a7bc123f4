/*
 * The interrupt descriptor table and its set-up stages: the early handlers of the 64-bit
 * entry, the debug and breakpoint gates, the early page-fault gate, the trap table, the
 * interrupt-stack gates, the nested-debug copy and finally the system and device vectors.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <asm/setup.h>
#include <asm/desc.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/traps.h>

typedef void (*idt_entry_t)(void);

/* One row of a set-up table. */
struct idt_data {
	unsigned int vector;
	unsigned int segment;
	u16 bits;
	idt_entry_t addr;
};

static constexpr idt_data gate(unsigned int vector, idt_entry_t addr, unsigned dpl, unsigned ist)
{
	return idt_data{ vector, __KERNEL_CS, idt_bits::make(ist, GATE_INTERRUPT, dpl, true), addr };
}
static constexpr idt_data intg(unsigned int vector, idt_entry_t addr) { return gate(vector, addr, 0, 0); }
static constexpr idt_data sysg(unsigned int vector, idt_entry_t addr) { return gate(vector, addr, 3, 0); }
static constexpr idt_data istg(unsigned int vector, idt_entry_t addr, unsigned ist)
{
	return gate(vector, addr, 0, ist);
}

/* Debug and breakpoint, so that early code can be debugged. */
static const idt_data early_idts[] __initconst = {
	intg(X86_TRAP_DB, debug),
	sysg(X86_TRAP_BP, int3),
};

/* The full trap table (the later row wins where a vector repeats). */
static const idt_data def_idts[] __initconst = {
	intg(X86_TRAP_DE, divide_error),
	intg(X86_TRAP_NMI, nmi),
	intg(X86_TRAP_BR, bounds),
	intg(X86_TRAP_UD, invalid_op),
	intg(X86_TRAP_NM, device_not_available),
	intg(X86_TRAP_OLD_MF, coprocessor_segment_overrun),
	intg(X86_TRAP_TS, invalid_TSS),
	intg(X86_TRAP_NP, segment_not_present),
	intg(X86_TRAP_SS, stack_segment),
	intg(X86_TRAP_GP, general_protection),
	intg(X86_TRAP_SPURIOUS, spurious_interrupt_bug),
	intg(X86_TRAP_MF, coprocessor_error),
	intg(X86_TRAP_AC, alignment_check),
	intg(X86_TRAP_XF, simd_coprocessor_error),
	intg(X86_TRAP_DF, double_fault),
	intg(X86_TRAP_DB, debug),
	intg(X86_TRAP_MC, machine_check),
	sysg(X86_TRAP_OF, overflow),
	sysg(IA32_SYSCALL_VECTOR, entry_INT80_compat),
};

static const idt_data early_pf_idts[] __initconst = {
	intg(X86_TRAP_PF, page_fault),
};

/* The interrupt-stack-table slots are 1-based in gates. */
static const idt_data ist_idts[] __initconst = {
	istg(X86_TRAP_DB, debug, IST_INDEX_DB + 1),
	istg(X86_TRAP_NMI, nmi, IST_INDEX_NMI + 1),
	istg(X86_TRAP_DF, double_fault, IST_INDEX_DF + 1),
	istg(X86_TRAP_MC, machine_check, IST_INDEX_MCE + 1),
};

/* The nested-debug table runs the debug trap on the current stack. */
static const idt_data dbg_idts[] __initconst = {
	intg(X86_TRAP_DB, debug),
};

static const idt_data apic_idts[] __initconst = {
	intg(RESCHEDULE_VECTOR, reschedule_interrupt),
	intg(CALL_FUNCTION_VECTOR, call_function_interrupt),
	intg(CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt),
	intg(IRQ_MOVE_CLEANUP_VECTOR, irq_move_cleanup_interrupt),
	intg(REBOOT_VECTOR, reboot_interrupt),
	intg(THERMAL_APIC_VECTOR, thermal_interrupt),
	intg(THRESHOLD_APIC_VECTOR, threshold_interrupt),
	intg(DEFERRED_ERROR_VECTOR, deferred_error_interrupt),
	intg(LOCAL_TIMER_VECTOR, apic_timer_interrupt),
	intg(X86_PLATFORM_IPI_VECTOR, x86_platform_ipi),
	intg(POSTED_INTR_VECTOR, kvm_posted_intr_ipi),
	intg(POSTED_INTR_WAKEUP_VECTOR, kvm_posted_intr_wakeup_ipi),
	intg(POSTED_INTR_NESTED_VECTOR, kvm_posted_intr_nested_ipi),
	intg(IRQ_WORK_VECTOR, irq_work_interrupt),
	intg(UV_BAU_MESSAGE, uv_bau_message_intr1),
	intg(SPURIOUS_APIC_VECTOR, spurious_interrupt),
	intg(ERROR_APIC_VECTOR, error_interrupt),
};

gate_desc idt_table[IDT_ENTRIES] __aligned(PAGE_SIZE);
gate_desc debug_idt_table[IDT_ENTRIES] __aligned(PAGE_SIZE);
/* Their addresses are filled in by the first set-up stage of each table. */
struct desc_ptr idt_descr = { IDT_ENTRIES * 16 - 1, 0 };
struct desc_ptr debug_idt_descr = { IDT_ENTRIES * 16 - 1, 0 };

/* Vectors with a system handler (claimed vectors are never given a device stub). */
unsigned long system_vectors[NR_VECTORS / BITS_PER_LONG];

static gate_desc make_gate_addr(unsigned int vector, unsigned long addr)
{
	return gate_desc{ (u16)addr, __KERNEL_CS, idt_bits::make(0, GATE_INTERRUPT, 0, true),
			  (u16)(addr >> 16), (u32)(addr >> 32), 0 };
}

static gate_desc make_gate(const idt_data &d)
{
	unsigned long addr = (unsigned long)d.addr;
	gate_desc g = {};
	g.offset_low = (u16)addr;
	g.segment = (u16)d.segment;
	g.bits = d.bits;
	g.offset_middle = (u16)(addr >> 16);
	g.offset_high = (u32)(addr >> 32);
	g.reserved = 0;
	return g;
}

static void idt_setup_from_table(gate_desc *idt, const idt_data *t, size_t size, bool sys)
{
	for (size_t i = 0; i < size; i++) {
		gate_desc g = make_gate(t[i]);
		write_idt_entry(idt, (int)t[i].vector, &g);
		if (sys)
			set_bit(t[i].vector, system_vectors);
	}
}

static void set_intr_gate_raw(unsigned int n, const void *addr)
{
	gate_desc g = make_gate_addr(n, (unsigned long)addr);
	write_idt_entry(idt_table, (int)n, &g);
}

/* The 64-bit entry's handlers for the 32 exception vectors, until traps are set up. */
extern "C" void __init idt_setup_early_handler(void)
{
	idt_descr.address = (unsigned long)idt_table;
	for (unsigned int i = 0; i < 32; i++)
		set_intr_gate_raw(i, early_idt_handler_array[i]);
	native_load_idt(&idt_descr);
}

void __init idt_setup_early_traps(void)
{
	idt_setup_from_table(idt_table, early_idts, ARRAY_SIZE(early_idts), true);
	native_load_idt(&idt_descr);
}

void __init idt_setup_early_pf(void)
{
	idt_setup_from_table(idt_table, early_pf_idts, ARRAY_SIZE(early_pf_idts), true);
}

void __init idt_setup_traps(void)
{
	idt_setup_from_table(idt_table, def_idts, ARRAY_SIZE(def_idts), true);
}

void __init idt_setup_ist_traps(void)
{
	idt_setup_from_table(idt_table, ist_idts, ARRAY_SIZE(ist_idts), true);
}

void __init idt_setup_debugidt_traps(void)
{
	debug_idt_descr.address = (unsigned long)debug_idt_table;
	memcpy(debug_idt_table, idt_table, sizeof(idt_table));
	idt_setup_from_table(debug_idt_table, dbg_idts, ARRAY_SIZE(dbg_idts), false);
}

void __init idt_setup_apic_and_irq_gates(void)
{
	idt_setup_from_table(idt_table, apic_idts, ARRAY_SIZE(apic_idts), true);

	for (unsigned int i = FIRST_EXTERNAL_VECTOR; i < FIRST_SYSTEM_VECTOR; i++) {
		if (test_bit(i, system_vectors))
			continue;
		set_intr_gate_raw(i, irq_entries_start + IRQ_ENTRY_STUB_SIZE * (i - FIRST_EXTERNAL_VECTOR));
	}
	/* Left unclaimed so that a later alloc_intr_gate can still take such a vector. */
	for (unsigned int i = FIRST_SYSTEM_VECTOR; i < NR_VECTORS; i++) {
		if (test_bit(i, system_vectors))
			continue;
		set_intr_gate_raw(i, spurious_entries_start + IRQ_ENTRY_STUB_SIZE * (i - FIRST_SYSTEM_VECTOR));
	}
}

void set_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	set_intr_gate_raw(n, addr);
}

/* Claim a system vector; the first claimant keeps it. */
void alloc_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n < FIRST_SYSTEM_VECTOR || n > 0xff);
	if (!test_and_set_bit(n, system_vectors))
		set_intr_gate_raw(n, addr);
}

/* Replace the handler of a vector that is already a system vector. */
void update_intr_gate(unsigned int n, const void *addr)
{
	if (WARN_ON_ONCE(n > 0xff || !test_bit(n, system_vectors)))
		return;
	set_intr_gate_raw(n, addr);
}

/* Load a zero-length table so that the next exception triple-faults (used by reboot). */
extern "C" void idt_invalidate(void *addr)
{
	struct desc_ptr d = { 0, (unsigned long)addr };
	native_load_idt(&d);
}

/* --- the nested-debug switch ------------------------------------------------------------ */

DEFINE_PER_CPU(int, debug_idt_ctr);

bool is_debug_idt_enabled(void)
{
	return this_cpu_read(debug_idt_ctr) != 0;
}

/* While a debug trap is nested in an NMI, the debug vector must not reuse its IST stack. */
void debug_stack_set_zero(void)
{
	this_cpu_inc(debug_idt_ctr);
	load_current_idt();
}

void debug_stack_reset(void)
{
	if (WARN_ON(!this_cpu_read(debug_idt_ctr)))
		return;
	this_cpu_dec(debug_idt_ctr);
	if (!this_cpu_read(debug_idt_ctr))
		load_current_idt();
}
