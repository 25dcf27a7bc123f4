/*
 * Register and call-trace dumps for oopses, warnings and dump_stack. The trace scans the stack
 * for kernel text addresses while the frame-pointer unwinder follows the real frames, so
 * addresses of live frames are told apart from leftovers (printed with "? ").
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/extable.h>
#include <quarn/string.h>
#include <quarn/panic.h>
#include <asm/stacktrace.h>
#include <asm/unwind.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <asm/idtentry.h>
#include <quarn/bug.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include "traps_hooks.h"

static constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;
static constexpr int OPCODE_BUFSIZE = 64;
static constexpr int PROLOGUE_SIZE = 42;
static constexpr int EPILOGUE_SIZE = 21;

static unsigned long *get_stack_pointer(struct task_struct *task, struct pt_regs *regs)
{
	if (regs)
		return (unsigned long *)regs->sp;
	if (!task || task == current)
		return current_stack_pointer_addr();
	return nullptr; /* switched-out tasks have no saved context yet */
}

/* Registers are printed inside the block of the stack that holds them. */
static void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, bool partial)
{
	if (!partial && on_stack(info, regs, sizeof(*regs)))
		__show_regs(regs, SHOW_REGS_SHORT);
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;
	bool partial = false;

	printk("%sCall Trace:\n", log_lvl);

	unwind_start(&state, task, regs, stack);
	stack = stack ? stack : get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, &partial);

	for (; stack; stack = PTR_ALIGN(stack_info.next_sp, sizeof(long))) {
		if (get_stack_info(stack, task, &stack_info, &visit_mask)) {
			/* An overflow may have taken the pointer into a guard page: try the next page. */
			stack = (unsigned long *)ALIGN((unsigned long)stack, PAGE_SIZE);
			if (get_stack_info(stack, task, &stack_info, &visit_mask))
				break;
		}

		const char *name = stack_type_name(stack_info.type);
		if (name)
			printk("%s <%s>\n", log_lvl, name);
		if (regs)
			show_regs_if_on_stack(&stack_info, regs, partial);

		for (; stack < stack_info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);

			if (!__kernel_text_address(addr))
				continue;
			/* The ip slot of a register frame was printed with the registers. */
			if (!(regs && stack == &regs->ip)) {
				bool reliable = stack == ret_addr_p;
				printk("%s %s%pB\n", log_lvl, reliable ? "" : "? ", (void *)addr);
				if (!reliable)
					continue;
			}
			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state, &partial);
			if (regs)
				show_regs_if_on_stack(&stack_info, regs, partial);
		}

		if (name)
			printk("%s </%s>\n", log_lvl, name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
	task = task ? task : current;
	/* Start with this function's own frame, whose return address is the caller. */
	if (!sp && task == current)
		sp = (unsigned long *)__builtin_frame_address(0);
	show_trace_log_lvl(task, nullptr, sp, KERN_DEFAULT);
}

void show_stack_regs(struct pt_regs *regs)
{
	show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT);
}

void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	u8 opcodes[OPCODE_BUFSIZE];
	bool bad = user_mode(regs) && prologue > TASK_SIZE_MAX - OPCODE_BUFSIZE;

	for (int i = 0; !bad && i < OPCODE_BUFSIZE; i++)
		bad = !get_kernel_nofault_u8(prologue + i, &opcodes[i]);
	if (bad) {
		printk("%sCode: Bad RIP value.\n", loglvl);
		return;
	}

	/* 42 bytes before ip, the byte at ip in angle brackets, 21 bytes after it. */
	char line[3 * OPCODE_BUFSIZE + 8];
	int n = 0;
	for (int i = 0; i < OPCODE_BUFSIZE; i++) {
		if (i == PROLOGUE_SIZE)
			n += scnprintf(line + n, sizeof(line) - n, "<%02x> ", opcodes[i]);
		else
			n += scnprintf(line + n, sizeof(line) - n,
				       i == OPCODE_BUFSIZE - 1 ? "%02x" : "%02x ", opcodes[i]);
	}
	printk("%sCode: %s\n", loglvl, line);
}

void show_ip(struct pt_regs *regs, const char *loglvl)
{
	printk("%sRIP: %04x:%pS\n", loglvl, (int)regs->cs, (void *)regs->ip);
	show_opcodes(regs, loglvl);
}

void show_iret_regs(struct pt_regs *regs)
{
	show_ip(regs, KERN_DEFAULT);
	printk(KERN_DEFAULT "RSP: %04x:%016lx EFLAGS: %08lx\n", (int)regs->ss, regs->sp, regs->flags);
}

static unsigned short read_segment(int which)
{
	unsigned short v;
	switch (which) {
	case 0: __asm__ __volatile__("mov %%ds, %0" : "=r"(v)); break;
	case 1: __asm__ __volatile__("mov %%es, %0" : "=r"(v)); break;
	case 2: __asm__ __volatile__("mov %%fs, %0" : "=r"(v)); break;
	default: __asm__ __volatile__("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

void __show_regs(struct pt_regs *regs, enum show_regs_mode mode)
{
	show_ip(regs, KERN_DEFAULT);
	printk(KERN_DEFAULT "RSP: %04x:%016lx EFLAGS: %08lx ORIG_RAX: %016lx\n", (int)regs->ss,
	       regs->sp, regs->flags, regs->orig_ax);
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
	if (mode == SHOW_REGS_SHORT)
		return;

	unsigned long fs = native_read_msr(MSR_FS_BASE);
	unsigned long gs = native_read_msr(MSR_GS_BASE);
	unsigned long shadowgs = native_read_msr(MSR_KERNEL_GS_BASE);
	printk(KERN_DEFAULT "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", fs, read_segment(2),
	       gs, read_segment(3), shadowgs);
	if (mode == SHOW_REGS_USER)
		return;
	printk(KERN_DEFAULT "CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", (int)regs->cs, read_segment(0),
	       read_segment(1), native_read_cr0());
	printk(KERN_DEFAULT "CR2: %016lx CR3: %016lx CR4: %016lx\n", native_read_cr2(),
	       native_read_cr3(), native_read_cr4());
}

void show_regs(struct pt_regs *regs)
{
	dump_stack_print_info(KERN_DEFAULT);
	__show_regs(regs, user_mode(regs) ? SHOW_REGS_USER : SHOW_REGS_ALL);
	if (!user_mode(regs))
		show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT);
}

/* --- oops entry ------------------------------------------------------------------------- */

/* Serialises oops reports between CPUs; the owning CPU may nest. */
static arch_spinlock_t die_lock;
static int die_owner = -1;
static unsigned int die_nest_count;
static int die_counter;
/* The registers of the first oops since boot, printed again at the end of every report. */
static struct pt_regs exec_summary_regs;
static bool exec_summary_valid;

unsigned long oops_begin(void)
{
	oops_enter();

	unsigned long flags = arch_local_irq_save();
	int cpu = smp_processor_id();
	if (!arch_spin_trylock(&die_lock)) {
		if (cpu != die_owner)
			arch_spin_lock(&die_lock);
		/* else: a nested oops on the owning CPU goes on without the lock */
	}
	die_nest_count++;
	die_owner = cpu;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);

	bust_spinlocks(0);
	die_owner = -1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	die_nest_count--;
	if (!die_nest_count)
		arch_spin_unlock(&die_lock);
	arch_local_irq_restore(flags);
	oops_exit();

	/* The essentials again, at the end of the report. */
	if (exec_summary_valid)
		__show_regs(&exec_summary_regs, SHOW_REGS_ALL);

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_do_exit(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	if (!die_counter) {
		exec_summary_regs = *regs;
		exec_summary_valid = true;
	}
	printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter, "",
	       " SMP", "", "", " NOPTI");
	show_regs(regs);
	print_modules();

	unsigned long trapnr = current->thread.trap_nr;
	if (notify_die(DIE_OOPS, str, regs, err, (int)trapnr, SIGSEGV_NR) == NOTIFY_STOP)
		return 1;
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV_NR;
	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}
