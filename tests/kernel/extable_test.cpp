/*
 * Exception tables: fix-ups of real faults taken through the boot-time exception handler,
 * sorting and searching, and the kernel-text queries.
 */
#include <quarn/ktest.h>
#include <quarn/extable.h>
#include <quarn/init.h>
#include <asm/asm.h>
#include <asm/extable.h>
#include <asm/sections.h>

static constexpr unsigned long NON_CANONICAL = 0x8000000000000000UL;
static constexpr unsigned long X86_TRAP_GP = 13;

static u8 extable_test_byte = 0x5a;

static void extable_fault_resumes_at_fixup(struct ktest *t)
{
	u8 v = 0;
	/* A load from a non-canonical address raises #GP; its fix-up reports failure. */
	KEXPECT_FALSE(t, get_kernel_nofault_u8(NON_CANONICAL, &v));
	KEXPECT_EQ(t, v, (u8)0);
	KEXPECT_FALSE(t, get_kernel_nofault_u8(NON_CANONICAL + 0x1234, &v));
	/* The same access on good memory reads normally. */
	KEXPECT_TRUE(t, get_kernel_nofault_u8((unsigned long)&extable_test_byte, &v));
	KEXPECT_EQ(t, v, (u8)0x5a);
}

/* The trap-number handler resumes after the load with the vector in AX. */
static void extable_fault_handler_reports_trap(struct ktest *t)
{
	unsigned long ax = 0x1111;
	__asm__ __volatile__("1:	movq (%[addr]), %%rax\n"
			     "2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
			     : "+a"(ax)
			     : [addr] "r"(NON_CANONICAL)
			     : "memory");
	KEXPECT_EQ(t, ax, X86_TRAP_GP);
}

/*
 * Entries built in the image's own data, pointing at kernel text: 32-bit offsets reach from
 * there, but not from a task's stack in the vmalloc area.
 */
static void set_entry(struct exception_table_entry *e, unsigned long insn, unsigned long fixup,
		      unsigned long handler)
{
	e->insn = (int)(insn - (unsigned long)&e->insn);
	e->fixup = (int)(fixup - (unsigned long)&e->fixup);
	e->handler = (int)(handler - (unsigned long)&e->handler);
}

static void extable_sort_and_search(struct ktest *t)
{
	unsigned long base = (unsigned long)_stext;
	static const unsigned long order[] = { 0x500, 0x100, 0x400, 0x200, 0x300, 0x050 };
	constexpr size_t n = ARRAY_SIZE(order);
	static struct exception_table_entry table[n];
	for (size_t i = 0; i < n; i++)
		set_entry(&table[i], base + order[i], base + order[i] + 7, base + order[i] * 2);

	sort_extable(table, table + n);
	for (size_t i = 0; i < n; i++) {
		unsigned long insn = ex_insn_addr(&table[i]);
		if (i)
			KEXPECT_LT(t, ex_insn_addr(&table[i - 1]), insn);
		/* Moving an entry keeps every field pointing at the same target. */
		KEXPECT_EQ(t, ex_fixup_addr(&table[i]), insn + 7);
		KEXPECT_EQ(t, (unsigned long)ex_fixup_handler(&table[i]), base + (insn - base) * 2);
	}

	for (size_t i = 0; i < n; i++) {
		const struct exception_table_entry *e = search_extable(table, n, base + order[i]);
		KASSERT_NE(t, e, (const struct exception_table_entry *)nullptr);
		KEXPECT_EQ(t, ex_insn_addr(e), base + order[i]);
	}
	KEXPECT_EQ(t, search_extable(table, n, base + 0x150), (const struct exception_table_entry *)nullptr);
	KEXPECT_EQ(t, search_extable(table, n, base + 0x600), (const struct exception_table_entry *)nullptr);
	KEXPECT_EQ(t, search_extable(table, 0, base + 0x100), (const struct exception_table_entry *)nullptr);
}

static void extable_kernel_table(struct ktest *t)
{
	size_t n = __stop___ex_table - __start___ex_table;
	/* This file alone contributes entries; the table was sorted at boot. */
	KASSERT_TRUE(t, n > 0);
	for (size_t i = 0; i < n; i++) {
		const struct exception_table_entry *e = &__start___ex_table[i];
		if (i)
			KEXPECT_LE(t, ex_insn_addr(e - 1), ex_insn_addr(e));
		KEXPECT_EQ(t, search_exception_tables(ex_insn_addr(e)), e);
		KEXPECT_TRUE(t, core_kernel_text(ex_insn_addr(e)));
	}
	KEXPECT_EQ(t, search_exception_tables((unsigned long)extable_kernel_table),
		   (const struct exception_table_entry *)nullptr);
}

static int __init extable_test_init_fn(void)
{
	return 0;
}

static void extable_text_queries(struct ktest *t)
{
	unsigned long text = (unsigned long)extable_text_queries;
	unsigned long init_text = (unsigned long)extable_test_init_fn;
	KEXPECT_TRUE(t, core_kernel_text(text));
	KEXPECT_TRUE(t, kernel_text_address(text));
	KEXPECT_TRUE(t, func_ptr_is_kernel_text((void *)extable_text_queries));
	KEXPECT_FALSE(t, core_kernel_data(text));

	KEXPECT_TRUE(t, init_kernel_text(init_text));
	KEXPECT_FALSE(t, init_kernel_text(text));
	/* Start-up text is text while the system is not yet running, and for saved traces always. */
	KEXPECT_TRUE(t, __kernel_text_address(init_text));
	enum system_states saved = system_state;
	system_state = SYSTEM_RUNNING;
	KEXPECT_FALSE(t, core_kernel_text(init_text));
	KEXPECT_TRUE(t, __kernel_text_address(init_text));
	system_state = saved;
	KEXPECT_EQ(t, core_kernel_text(init_text), 1);

	KEXPECT_TRUE(t, core_kernel_data((unsigned long)&extable_test_byte));
	KEXPECT_FALSE(t, kernel_text_address((unsigned long)&extable_test_byte));
	KEXPECT_FALSE(t, kernel_text_address(0));
	KEXPECT_FALSE(t, kernel_text_address(NON_CANONICAL));
}

KTEST_SUITE(extable, KTEST_CASE(extable_fault_resumes_at_fixup),
	    KTEST_CASE(extable_fault_handler_reports_trap), KTEST_CASE(extable_sort_and_search),
	    KTEST_CASE(extable_kernel_table), KTEST_CASE(extable_text_queries));
