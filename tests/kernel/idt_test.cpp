/*
 * The interrupt descriptor table after set-up: gates, privilege levels and interrupt-stack
 * slots of the exception vectors, the nested-debug table and its counter, vector claims, and
 * a device-vector stub taken by a software interrupt.
 */
#include <quarn/ktest.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <asm/desc.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>

extern unsigned long system_vectors[];

static void idt_exception_gates(struct ktest *t)
{
	static const struct {
		unsigned int vector;
		void (*entry)(void);
		unsigned dpl, ist;
	} cases[] = {
		{ X86_TRAP_DE, divide_error, 0, 0 },
		{ X86_TRAP_DB, debug, 0, IST_INDEX_DB + 1 },
		{ X86_TRAP_NMI, nmi, 0, IST_INDEX_NMI + 1 },
		{ X86_TRAP_BP, int3, 3, 0 },
		{ X86_TRAP_OF, overflow, 3, 0 },
		{ X86_TRAP_UD, invalid_op, 0, 0 },
		{ X86_TRAP_DF, double_fault, 0, IST_INDEX_DF + 1 },
		{ X86_TRAP_GP, general_protection, 0, 0 },
		{ X86_TRAP_PF, page_fault, 0, 0 },
		{ X86_TRAP_MC, machine_check, 0, IST_INDEX_MCE + 1 },
		{ X86_TRAP_XF, simd_coprocessor_error, 0, 0 },
		{ IA32_SYSCALL_VECTOR, entry_INT80_compat, 3, 0 },
	};
	for (const auto &c : cases) {
		const gate_desc &g = idt_table[c.vector];
		bool ok = g.offset() == (unsigned long)c.entry && g.segment == __KERNEL_CS &&
			  idt_bits::type(g.bits) == GATE_INTERRUPT && idt_bits::p(g.bits) &&
			  idt_bits::dpl(g.bits) == c.dpl && idt_bits::ist(g.bits) == c.ist;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "vector %#x: gate %#lx bits %#x", c.vector,
				   g.offset(), g.bits);
	}

	/* The processor uses this table. */
	struct desc_ptr idtr;
	store_idt(&idtr);
	KEXPECT_EQ(t, idtr.address, (unsigned long)idt_table);
	KEXPECT_EQ(t, idtr.size, (u16)(IDT_ENTRIES * 16 - 1));

	/* The nested-debug copy runs #DB on the current stack and is otherwise the same. */
	KEXPECT_EQ(t, idt_bits::ist(debug_idt_table[X86_TRAP_DB].bits), 0u);
	KEXPECT_EQ(t, debug_idt_table[X86_TRAP_DB].offset(), (unsigned long)debug);
	KEXPECT_EQ(t, debug_idt_table[X86_TRAP_NMI].bits, idt_table[X86_TRAP_NMI].bits);
}

static void idt_debug_stack_nesting(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/idt.cpp", 1);
	struct desc_ptr idtr;
	unsigned long flags;
	/*
	 * The debug table is only ever loaded from the NMI path with interrupts off: it holds the
	 * trap gates, not the device and IPI vectors, so an interrupt taken while it is loaded
	 * would fault.
	 */
	local_irq_save(flags);
	debug_stack_set_zero();
	debug_stack_set_zero();
	store_idt(&idtr);
	KEXPECT_EQ(t, idtr.address, (unsigned long)debug_idt_table);
	/* Two switches need two resets. */
	debug_stack_reset();
	store_idt(&idtr);
	KEXPECT_EQ(t, idtr.address, (unsigned long)debug_idt_table);
	debug_stack_reset();
	store_idt(&idtr);
	KEXPECT_EQ(t, idtr.address, (unsigned long)idt_table);
	/* One reset too many warns and leaves the table alone. */
	debug_stack_reset();
	store_idt(&idtr);
	KEXPECT_EQ(t, idtr.address, (unsigned long)idt_table);
	KEXPECT_EQ(t, this_cpu_read(debug_idt_ctr), 0);
	local_irq_restore(flags);
}

/* Two stand-in handlers for a claimed system vector that nothing raises. */
static void idt_test_stub_a(void) {}
static void idt_test_stub_b(void) {}

static void idt_alloc_keeps_first_claim(struct ktest *t)
{
	const unsigned int v = HYPERV_REENLIGHTENMENT_VECTOR;
	gate_desc saved = idt_table[v];
	bool was_claimed = test_bit(v, system_vectors);
	KASSERT_FALSE(t, was_claimed);

	alloc_intr_gate(v, (const void *)idt_test_stub_a);
	KEXPECT_TRUE(t, test_bit(v, system_vectors));
	KEXPECT_EQ(t, idt_table[v].offset(), (unsigned long)idt_test_stub_a);
	alloc_intr_gate(v, (const void *)idt_test_stub_b);
	KEXPECT_EQ(t, idt_table[v].offset(), (unsigned long)idt_test_stub_a);

	/* Undo the claim: the vector is free for the platform code again. */
	idt_table[v] = saved;
	clear_bit(v, system_vectors);
}

/* A software interrupt through a device-vector stub returns to its caller, registers intact. */
static void idt_device_stub_round_trip(struct ktest *t)
{
	const unsigned int v = 0x41;
	gate_desc saved = idt_table[v];
	set_intr_gate(v, irq_entries_start + IRQ_ENTRY_STUB_SIZE * (v - FIRST_EXTERNAL_VECTOR));

	int before = this_cpu_read(irq_count);
	unsigned long rbx = 0x1234567890abcdefUL, r12 = 0x0fedcba987654321UL, out_bx, out_12;
	__asm__ __volatile__("movq %2, %%rbx\n\tmovq %3, %%r12\n\tint $0x41\n\t"
			     "movq %%rbx, %0\n\tmovq %%r12, %1"
			     : "=r"(out_bx), "=r"(out_12)
			     : "r"(rbx), "r"(r12)
			     : "rbx", "r12", "memory");
	idt_table[v] = saved;

	KEXPECT_EQ(t, out_bx, rbx);
	KEXPECT_EQ(t, out_12, r12);
	KEXPECT_EQ(t, this_cpu_read(irq_count), before);
	KEXPECT_EQ(t, before, -1);
}

KTEST_SUITE(idt, KTEST_CASE(idt_exception_gates), KTEST_CASE(idt_debug_stack_nesting),
	    KTEST_CASE(idt_alloc_keeps_first_claim), KTEST_CASE(idt_device_stub_round_trip));
