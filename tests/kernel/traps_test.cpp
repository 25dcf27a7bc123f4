/*
 * Exceptions raised in kernel code and resumed at their exception-table fix-ups, the die
 * notifier's say over breakpoints, the debug and NMI entries reached by software interrupts
 * (IST stacks, nesting state, handler chains), and the per-CPU descriptor tables and MSRs.
 */
#include <quarn/ktest.h>
#include <quarn/bug.h>
#include <quarn/notifier.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <asm/asm.h>
#include <asm/desc.h>
#include <asm/idtentry.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>

static constexpr unsigned long NON_CANONICAL = 0x8000000000000000UL;
/* Kernel space that nothing maps (the vmalloc area is empty so far). */
static constexpr unsigned long UNMAPPED_KERNEL = 0xffffc90000001000UL;

/* --- faults resumed at their fix-ups ------------------------------------------------------ */

/* Each raises its exception at label 1; the fault handler resumes at 2 with the vector in AX. */
static unsigned long raise_divide_error(void)
{
	unsigned long ax = 0x1111, dx = 0, zero = 0;
	__asm__ __volatile__("1:	divq %[z]\n2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
			     : "+a"(ax), "+d"(dx)
			     : [z] "r"(zero));
	return ax;
}

static unsigned long raise_invalid_op(void)
{
	unsigned long ax = 0x1111;
	/* A UD2 without a bug-table entry: an ordinary invalid opcode. */
	__asm__ __volatile__("1:	ud2\n2:\n" _ASM_EXTABLE_FAULT(1b, 2b) : "+a"(ax));
	return ax;
}

static unsigned long raise_breakpoint(void)
{
	unsigned long ax = 0x1111;
	/* INT3 is a trap: the saved ip is the byte after it, so that is what the entry names. */
	__asm__ __volatile__("int3\n1:\n" _ASM_EXTABLE_FAULT(1b, 1b) : "+a"(ax));
	return ax;
}

static unsigned long raise_general_protection(void)
{
	unsigned long ax = 0x1111;
	__asm__ __volatile__("1:	movq (%[p]), %%rax\n2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
			     : "+a"(ax)
			     : [p] "r"(NON_CANONICAL)
			     : "memory");
	return ax;
}

static unsigned long raise_page_fault(void)
{
	unsigned long ax = 0x1111;
	__asm__ __volatile__("1:	movq (%[p]), %%rax\n2:\n" _ASM_EXTABLE_FAULT(1b, 2b)
			     : "+a"(ax)
			     : [p] "r"(UNMAPPED_KERNEL)
			     : "memory");
	return ax;
}

static void traps_fixup_resumes(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long (*raise)(void);
		unsigned long trapnr;
	} cases[] = {
		{ "divide error", raise_divide_error, X86_TRAP_DE },
		{ "invalid opcode", raise_invalid_op, X86_TRAP_UD },
		{ "breakpoint", raise_breakpoint, X86_TRAP_BP },
		{ "general protection", raise_general_protection, X86_TRAP_GP },
		{ "page fault", raise_page_fault, X86_TRAP_PF },
	};
	unsigned long taint = get_taint();
	for (const auto &c : cases) {
		unsigned long trapnr = c.raise();
		if (trapnr != c.trapnr)
			ktest_fail(t, __FILE__, __LINE__, "%s: trap %lu, expected %lu", c.name, trapnr,
				   c.trapnr);
	}
	/* Fixed-up faults are not oopses: nothing tainted. */
	KEXPECT_EQ(t, get_taint(), taint);
	KEXPECT_FALSE(t, irqs_disabled());
}

/* A warning site reports, taints and runs on past its trap. */
static noinline int warn_site(int v)
{
	if (WARN_ON(v == 7))
		return v + 1;
	return 0;
}

static void traps_warn_continues(struct ktest *t)
{
	ktest_expect_warnings(t, "tests/kernel/traps_test.cpp", 1);
	KEXPECT_EQ(t, warn_site(7), 8);
	KEXPECT_TRUE(t, test_taint(TAINT_WARN));
	KEXPECT_FALSE(t, test_taint(TAINT_DIE));
}

/* --- the die notifier ----------------------------------------------------------------------- */

static volatile int notified_val, notified_trapnr;
static const char *notified_str;

static int stop_int3(struct notifier_block *nb, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	notified_val = (int)val;
	notified_trapnr = args->trapnr;
	notified_str = args->str;
	return NOTIFY_STOP;
}

static struct notifier_block stop_int3_nb = { stop_int3, nullptr, 0 };

static void traps_int3_claimed_by_notifier(struct ktest *t)
{
	KASSERT_EQ(t, register_die_notifier(&stop_int3_nb), 0);
	notified_val = notified_trapnr = -1;
	/* No exception-table entry: only the notifier stands between this INT3 and an oops. */
	__asm__ __volatile__("int3" ::: "memory");
	unregister_die_notifier(&stop_int3_nb);
	KEXPECT_EQ(t, notified_val, (int)DIE_INT3);
	KEXPECT_EQ(t, notified_trapnr, (int)X86_TRAP_BP);
	KEXPECT_STREQ(t, notified_str, "int3");
}

/* --- debug trap and NMI through their IST gates -------------------------------------------- */

static void traps_debug_ist_restored(struct ktest *t)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	unsigned long ist = tss->x86_tss.ist[IST_INDEX_DB];
	/* A software INT1 carries no debug status: nothing is reported, the IST slot is restored. */
	__asm__ __volatile__("int $1" ::: "memory");
	KEXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_DB], ist);
	KEXPECT_EQ(t, (unsigned long)this_cpu_read(debug_idt_ctr), 0UL);
}

/*
 * The last trap is recorded in the task that took it. A record shared by every task let one
 * thread's debug trap overwrite what another task's signal delivery was about to read.
 */
static unsigned long other_task_dr6;
static struct completion other_task_trapped;

static int trap_in_other_task(void *unused)
{
	current->thread.debugreg6 = 0x5a5a;
	__asm__ __volatile__("int $1" ::: "memory");
	other_task_dr6 = current->thread.debugreg6;
	complete(&other_task_trapped);
	return 0;
}

static void traps_record_per_task(struct ktest *t)
{
	init_completion(&other_task_trapped);
	current->thread.debugreg6 = 0xa5a5;
	struct task_struct *p = kthread_create(trap_in_other_task, nullptr, "trap-record");
	KASSERT_FALSE(t, IS_ERR(p));
	kthread_bind(p, (unsigned int)smp_processor_id());
	wake_up_process(p);
	wait_for_completion(&other_task_trapped);
	/* A software INT1 carries no status bits: the trapping task's record reads 0. */
	KEXPECT_EQ(t, other_task_dr6, 0UL);
	KEXPECT_EQ(t, current->thread.debugreg6, 0xa5a5UL);
	current->thread.debugreg6 = 0;
}

/* Written from NMI context: read back with fresh loads. */
static volatile int nmi_calls_a, nmi_calls_b;
static volatile unsigned long nmi_seen_sp_lo, nmi_seen_sp_hi;
static volatile bool nmi_claim;

static int nmi_handler_a(unsigned int type, struct pt_regs *regs)
{
	nmi_calls_a++;
	unsigned long sp = (unsigned long)current_stack_pointer_addr();
	nmi_seen_sp_lo = sp;
	return nmi_claim ? 1 : 0;
}

static int nmi_handler_b(unsigned int type, struct pt_regs *regs)
{
	nmi_calls_b++;
	nmi_seen_sp_hi = (unsigned long)current_stack_pointer_addr();
	return nmi_claim ? 1 : 0;
}

static struct nmiaction nmi_a = { {}, nmi_handler_a, 0, 0, "traps_test_a" };
static struct nmiaction nmi_b = { {}, nmi_handler_b, 0, 0, "traps_test_b" };

DECLARE_PER_CPU(struct nmi_stats, nmi_stats);

/* The same INT 2 instruction each time: consecutive NMIs arrive at the same ip. */
static noinline void raise_nmi_same_ip(int times)
{
	for (int i = 0; i < times; i++)
		__asm__ __volatile__("int $2" ::: "memory");
}

static void traps_nmi_chain(struct ktest *t)
{
	/* The boot CPU is on line; NMIs of CPUs that are not are ignored. */
	if (!cpu_online(0))
		set_cpu_online(0, true);

	struct nmiaction null_action = { {}, nullptr, 0, 0, "null" };
	KEXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &null_action), -EINVAL);

	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &nmi_a), 0);
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &nmi_b), 0);

	/* Both handlers run even when the first claims the NMI; two claims arm the swallowing. */
	nmi_claim = true;
	nmi_calls_a = nmi_calls_b = 0;
	struct nmi_stats before = *this_cpu_ptr(&nmi_stats);
	raise_nmi_same_ip(1);
	KEXPECT_EQ(t, nmi_calls_a, 1);
	KEXPECT_EQ(t, nmi_calls_b, 1);
	KEXPECT_EQ(t, this_cpu_ptr(&nmi_stats)->normal, before.normal + 2);

	/* The handlers ran on this CPU's NMI stack. */
	struct cea_exception_stacks *es = this_cpu_read(cea_exception_stacks);
	KASSERT_TRUE(t, es != nullptr);
	KEXPECT_GE(t, nmi_seen_sp_lo, (unsigned long)es->NMI_stack);
	KEXPECT_LT(t, nmi_seen_sp_lo, (unsigned long)es->NMI_stack + EXCEPTION_STKSZ);

	/* An unclaimed NMI right behind it at the same ip is swallowed, not reported. */
	nmi_claim = false;
	before = *this_cpu_ptr(&nmi_stats);
	raise_nmi_same_ip(1);
	KEXPECT_EQ(t, this_cpu_ptr(&nmi_stats)->swallow, before.swallow + 1);
	KEXPECT_EQ(t, this_cpu_ptr(&nmi_stats)->unknown, before.unknown);

	/* At another ip it is an unknown NMI. */
	before = *this_cpu_ptr(&nmi_stats);
	__asm__ __volatile__("int $2" ::: "memory");
	KEXPECT_EQ(t, this_cpu_ptr(&nmi_stats)->unknown, before.unknown + 1);
	KEXPECT_EQ(t, this_cpu_ptr(&nmi_stats)->swallow, before.swallow);

	/* Removed handlers are no longer called; an unknown name changes nothing. */
	unregister_nmi_handler(NMI_LOCAL, "traps_test_a");
	unregister_nmi_handler(NMI_LOCAL, "traps_test_none");
	nmi_calls_a = nmi_calls_b = 0;
	local_touch_nmi();
	raise_nmi_same_ip(1);
	KEXPECT_EQ(t, nmi_calls_a, 0);
	KEXPECT_EQ(t, nmi_calls_b, 1);
	unregister_nmi_handler(NMI_LOCAL, "traps_test_b");
}

/* --- per-CPU descriptor tables and MSRs ----------------------------------------------------- */

static void traps_descriptor_tables(struct ktest *t)
{
	struct desc_ptr gdtr;
	native_store_gdt(&gdtr);
	KEXPECT_EQ(t, gdtr.size, (u16)(GDT_ENTRIES * 8 - 1));
	KEXPECT_EQ(t, gdtr.address, (unsigned long)get_cpu_gdt_ro(0));

	/*
	 * The table may be read-only once loaded: the processor must never need to write an
	 * accessed bit, so every present code and data descriptor has it already.
	 */
	struct desc_struct *gdt = get_cpu_gdt_rw(0);
	for (int i = 0; i < GDT_ENTRIES; i++) {
		if (i == GDT_ENTRY_TSS || i == GDT_ENTRY_TSS + 1 || i == GDT_ENTRY_LDT ||
		    i == GDT_ENTRY_LDT + 1)
			continue;
		if (gdt[i].is_code_or_data() && !gdt[i].accessed())
			ktest_fail(t, __FILE__, __LINE__, "descriptor %d lacks the accessed bit", i);
	}

	/* The per-CPU number segment reads back as (node << 12) | cpu. */
	unsigned int limit = 0xffff;
	__asm__ __volatile__("lsl %1, %0" : "+r"(limit) : "r"((unsigned int)__CPUNODE_SEG));
	KEXPECT_EQ(t, limit & VDSO_CPUNODE_MASK, 0u);
	KEXPECT_EQ(t, gdt[GDT_ENTRY_CPUNODE].dpl(), 3u);

	/* The task register names this CPU's TSS, now busy. */
	KEXPECT_EQ(t, native_store_tr(), (unsigned short)(GDT_ENTRY_TSS * 8));
	struct ldttss_desc tssd;
	__builtin_memcpy(&tssd, &gdt[GDT_ENTRY_TSS], sizeof(tssd));
	KEXPECT_EQ(t, tssd.type(), 0xbu);
	KEXPECT_EQ(t, tssd.limit(), (u32)TSS_LIMIT);
	KEXPECT_EQ(t, tssd.base(), (unsigned long)cpu_entry_tss(0));

	struct tss_struct *tss = &per_cpu(cpu_tss_rw, 0);
	struct cea_exception_stacks *es = per_cpu(cea_exception_stacks, 0);
	KASSERT_TRUE(t, es != nullptr);
	KEXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_DF], (unsigned long)es + 0x3000);
	KEXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_NMI], (unsigned long)es + 0x6000);
	KEXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_DB], (unsigned long)es + 0xF000);
	KEXPECT_EQ(t, tss->x86_tss.ist[IST_INDEX_MCE], (unsigned long)es + 0x12000);
	KEXPECT_EQ(t, tss->x86_tss.io_bitmap_base, (u16)104);
	bool all_ones = true;
	for (unsigned long w : tss->io_bitmap)
		all_ones &= w == ~0UL;
	KEXPECT_TRUE(t, all_ones);
	KEXPECT_EQ(t, tss->x86_tss.sp0, cpu_entry_stack_top(0));

	/* System-call MSRs and the GS base. */
	KEXPECT_EQ(t, native_read_msr(0xc0000081), 0x0023001000000000UL);
	KEXPECT_EQ(t, native_read_msr(0xc0000082), (unsigned long)entry_SYSCALL_64);
	KEXPECT_EQ(t, native_read_msr(0xc0000083), (unsigned long)entry_SYSCALL_compat);
	KEXPECT_EQ(t, native_read_msr(0xc0000084), 0x47700UL);
	KEXPECT_EQ(t, native_read_msr(MSR_GS_BASE), per_cpu_offset(0));
}

/* Addresses of the exception-stack area: stacks are known, guard pages are not. */
static void traps_stack_identification(struct ktest *t)
{
	struct cea_exception_stacks *es = this_cpu_read(cea_exception_stacks);
	KASSERT_TRUE(t, es != nullptr);
	static const struct {
		unsigned long offset;
		int type; /* -1: unknown */
	} cases[] = {
		{ 0x0000, -1 }, /* bottom guard */
		{ 0x1000, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_DF },
		{ 0x2ff8, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_DF },
		{ 0x3000, -1 },
		{ 0x4000, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_NMI },
		{ 0x7000, -1 }, /* the unused DB2 slot */
		{ 0xa000, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_DB1 },
		{ 0xd000, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_DB },
		{ 0x10000, (int)STACK_TYPE_EXCEPTION + (int)ESTACK_MCE },
		{ 0x12000, -1 }, /* top guard */
	};
	for (const auto &c : cases) {
		struct stack_info info;
		int ret = get_stack_info((unsigned long *)((unsigned long)es + c.offset), nullptr, &info,
					 nullptr);
		int type = ret ? -1 : (int)info.type;
		if (type != c.type)
			ktest_fail(t, __FILE__, __LINE__, "offset %#lx: type %d, expected %d", c.offset,
				   type, c.type);
	}
	struct stack_info info;
	KEXPECT_EQ(t, get_stack_info((unsigned long *)((unsigned long)es + 0x4000), nullptr, &info,
				     nullptr), 0);
	KEXPECT_STREQ(t, stack_type_name(info.type), "NMI");
	KEXPECT_EQ(t, (unsigned long)info.end, (unsigned long)es + 0x6000);
}

KTEST_SUITE(traps, KTEST_CASE(traps_fixup_resumes), KTEST_CASE(traps_warn_continues),
	    KTEST_CASE(traps_int3_claimed_by_notifier), KTEST_CASE(traps_debug_ist_restored),
	    KTEST_CASE(traps_record_per_task),
	    KTEST_CASE(traps_nmi_chain), KTEST_CASE(traps_descriptor_tables),
	    KTEST_CASE(traps_stack_identification));

/*
 * Boot scenarios: "traps_test_oops" takes a general-protection fault without a fix-up in
 * process 1, "traps_test_double_fault" a fault with an unusable stack, once the initcalls ran.
 */
static bool cmdline_has(const char *word)
{
	size_t n = strlen(word);
	for (const char *p = saved_command_line; p && (p = strstr(p, word)); p++)
		if ((p == saved_command_line || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' '))
			return true;
	return false;
}

static noinline void oops_site(unsigned long addr)
{
	(void)*(volatile unsigned long *)addr;
}

static int __init traps_test_boot_scenarios(void)
{
	if (cmdline_has("traps_test_oops"))
		oops_site(NON_CANONICAL);
	if (cmdline_has("traps_test_double_fault")) {
		/* A push to a non-canonical stack cannot deliver the fault it raises. */
		__asm__ __volatile__("movq %0, %%rsp\n\tpushq $0" ::"r"(NON_CANONICAL) : "memory");
	}
	return 0;
}
late_initcall(traps_test_boot_scenarios);
