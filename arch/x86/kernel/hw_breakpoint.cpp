/*
 * x86 hardware breakpoints of user tasks. A task's breakpoint events (the ones a tracer made
 * through the debug-register slots) own DR0-DR3 while the task runs: the switch programs the
 * address registers and DR7, and the debug exception reports a hit to the event's handler.
 * Register i of the processor always carries the event of slot i.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/percpu.h>
#include <quarn/notifier.h>
#include <quarn/init.h>
#include <quarn/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/irqflags.h>
#include <asm/traps.h>

/* The last user address: breakpoints may not reach beyond it. */
#define BP_USER_LIMIT 0x7ffffffff000UL
#define DR7_GE        0x200UL
#define DR6_SINGLESTEP (1UL << 14)

/* --- encoding ----------------------------------------------------------------------------------- */

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	unsigned long bp_info = (unsigned long)((len | type) & 0xf) << (16 + drnum * 4);
	return bp_info | (2UL << (drnum * 2)) | DR7_GE;
}

int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type)
{
	unsigned long bp_info = dr7 >> (16 + bpnum * 4);
	*len = (unsigned int)((bp_info & 0xc) | 0x40);
	*type = (unsigned int)((bp_info & 0x3) | 0x80);
	return (int)((dr7 >> (bpnum * 2)) & 0x3);
}

static int x86_len_bytes(unsigned int len)
{
	switch (len) {
	case X86_BREAKPOINT_LEN_1: return 1;
	case X86_BREAKPOINT_LEN_2: return 2;
	case X86_BREAKPOINT_LEN_4: return 4;
	case X86_BREAKPOINT_LEN_8: return 8;
	}
	return -1;
}

int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
	switch (x86_type) {
	case X86_BREAKPOINT_EXECUTE:
		if (x86_len != X86_BREAKPOINT_LEN_1)
			return -EINVAL;
		*gen_type = HW_BREAKPOINT_X;
		*gen_len = sizeof(long);
		return 0;
	case X86_BREAKPOINT_WRITE:
		*gen_type = HW_BREAKPOINT_W;
		break;
	case X86_BREAKPOINT_RW:
		*gen_type = HW_BREAKPOINT_RW;
		break;
	default:
		return -EINVAL;
	}
	int n = x86_len_bytes((unsigned int)x86_len);
	if (n < 0)
		return -EINVAL;
	*gen_len = n;
	return 0;
}

static bool arch_check_bp_in_kernelspace(const struct arch_hw_breakpoint *hw)
{
	int len = x86_len_bytes(hw->len);
	if (WARN_ON_ONCE(len < 0))
		return true;
	return hw->address >= BP_USER_LIMIT || hw->address + (unsigned long)len - 1 >= BP_USER_LIMIT;
}

static int hw_breakpoint_arch_parse(const struct perf_event_attr *attr, struct arch_hw_breakpoint *hw)
{
	unsigned long align;

	hw->address = attr->bp_addr;
	hw->mask = 0;
	switch (attr->bp_type) {
	case HW_BREAKPOINT_W:
		hw->type = X86_BREAKPOINT_WRITE;
		break;
	case HW_BREAKPOINT_RW:
		hw->type = X86_BREAKPOINT_RW;
		break;
	case HW_BREAKPOINT_X:
		hw->type = X86_BREAKPOINT_EXECUTE;
		if (attr->bp_len != sizeof(long))
			return -EINVAL;
		hw->len = X86_BREAKPOINT_LEN_1;
		return 0;
	default:
		return -EINVAL;
	}
	switch (attr->bp_len) {
	case 1: hw->len = X86_BREAKPOINT_LEN_1; align = 0; break;
	case 2: hw->len = X86_BREAKPOINT_LEN_2; align = 1; break;
	case 4: hw->len = X86_BREAKPOINT_LEN_4; align = 3; break;
	case 8: hw->len = X86_BREAKPOINT_LEN_8; align = 7; break;
	default:
		/* Longer ranges need the address-mask extension, which is not used here. */
		if (!attr->bp_len || (attr->bp_len & (attr->bp_len - 1)) || (attr->bp_addr & (attr->bp_len - 1)))
			return -EINVAL;
		return -EOPNOTSUPP;
	}
	if (hw->address & align)
		return -EINVAL;
	return 0;
}

/* The user-breakpoint rules: a valid encoding entirely below the top of user space. */
static int hw_breakpoint_parse(const struct perf_event_attr *attr, struct arch_hw_breakpoint *hw)
{
	int err = hw_breakpoint_arch_parse(attr, hw);
	if (err)
		return err;
	if (arch_check_bp_in_kernelspace(hw))
		return -EINVAL;
	return 0;
}

/* --- events ----------------------------------------------------------------------------------- */

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk)
{
	(void)context;
	struct arch_hw_breakpoint hw;
	int err = hw_breakpoint_parse(attr, &hw);
	if (err)
		return ERR_PTR<struct perf_event>(err);
	struct perf_event *bp = (struct perf_event *)kzalloc(sizeof(*bp), GFP_KERNEL);
	if (!bp)
		return ERR_PTR<struct perf_event>(-ENOMEM);
	bp->attr = *attr;
	bp->hw = hw;
	bp->overflow_handler = triggered;
	bp->target = tsk;
	return bp;
}

/* The task is stopped: its next switch-in arms the changed event. */
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	struct arch_hw_breakpoint hw;
	int err = hw_breakpoint_parse(attr, &hw);
	if (err)
		return err;
	bp->attr = *attr;
	bp->hw = hw;
	return 0;
}

void unregister_hw_breakpoint(struct perf_event *bp)
{
	kfree(bp);
}

/* --- the debug registers of this CPU ----------------------------------------------------------- */

static DEFINE_PER_CPU(struct perf_event *, bp_per_reg[4]);
static DEFINE_PER_CPU(unsigned long, cpu_dr7);

static inline void set_debugreg_n(unsigned long v, int n)
{
	switch (n) {
	case 0: __asm__ __volatile__("mov %0, %%db0" ::"r"(v)); break;
	case 1: __asm__ __volatile__("mov %0, %%db1" ::"r"(v)); break;
	case 2: __asm__ __volatile__("mov %0, %%db2" ::"r"(v)); break;
	case 3: __asm__ __volatile__("mov %0, %%db3" ::"r"(v)); break;
	case 7: __asm__ __volatile__("mov %0, %%db7" ::"r"(v)); break;
	}
}
static inline unsigned long get_dr7(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%db7, %0" : "=r"(v));
	return v;
}

/* The DR7 image of a task's enabled breakpoints. */
static unsigned long task_dr7(struct task_struct *tsk)
{
	unsigned long dr7 = 0;
	for (int i = 0; i < 4; i++) {
		struct perf_event *bp = tsk->thread.ptrace_bps[i];
		if (bp && !bp->attr.disabled)
			dr7 |= encode_dr7(i, bp->hw.len, bp->hw.type);
	}
	return dr7;
}

static void load_task_breakpoints(struct task_struct *tsk)
{
	unsigned long dr7 = tsk ? task_dr7(tsk) : 0;
	unsigned long cur = this_cpu_read(cpu_dr7);
	if (!dr7 && !cur)
		return;
	/* Disarm first, so that no half-written address register fires. */
	set_debugreg_n(0, 7);
	for (int i = 0; i < 4; i++) {
		struct perf_event *bp = dr7 ? tsk->thread.ptrace_bps[i] : nullptr;
		if (bp && bp->attr.disabled)
			bp = nullptr;
		this_cpu_write(bp_per_reg[i], bp);
		if (bp)
			set_debugreg_n(bp->hw.address, i);
	}
	this_cpu_write(cpu_dr7, dr7);
	if (dr7)
		set_debugreg_n(dr7, 7);
}

void switch_hw_breakpoints(struct task_struct *prev, struct task_struct *next)
{
	(void)prev;
	load_task_breakpoints(next);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	if (tsk == current) {
		unsigned long flags;
		/* This CPU must not keep pointers to the events about to be freed. */
		local_irq_save(flags);
		load_task_breakpoints(nullptr);
		for (int i = 0; i < 4; i++) {
			unregister_hw_breakpoint(t->ptrace_bps[i]);
			t->ptrace_bps[i] = nullptr;
		}
		local_irq_restore(flags);
	} else {
		for (int i = 0; i < 4; i++) {
			unregister_hw_breakpoint(t->ptrace_bps[i]);
			t->ptrace_bps[i] = nullptr;
		}
	}
	t->debugreg6 = 0;
	t->ptrace_dr7 = 0;
}

/*
 * Debug exception: report each fired register to its event. Left to the generic handler when
 * the single-step bit is set or when a tracer must be signalled.
 */
static int hw_breakpoint_exceptions_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	(void)nb;
	struct die_args *args = (struct die_args *)data;
	if (val != DIE_DEBUG)
		return NOTIFY_DONE;
	unsigned long *dr6_p = (unsigned long *)args->err;
	unsigned long dr6 = *dr6_p;
	if (dr6 & DR6_SINGLESTEP)
		return NOTIFY_DONE;
	if (!(dr6 & 0xf))
		return NOTIFY_DONE;

	unsigned long dr7 = get_dr7();
	set_debugreg_n(0, 7);
	current->thread.debugreg6 &= ~0xfUL;

	for (int i = 0; i < 4; i++) {
		if (!(dr6 & (1UL << i)))
			continue;
		*dr6_p &= ~(1UL << i);
		struct perf_event *bp = this_cpu_read(bp_per_reg[i]);
		if (!bp)
			break;
		if (bp->overflow_handler)
			bp->overflow_handler(bp, nullptr, args->regs);
		/* An instruction breakpoint must not fire again on the way back. */
		if (bp->hw.type == X86_BREAKPOINT_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
	}

	int ret = NOTIFY_STOP;
	if ((current->thread.debugreg6 & 0xf) || (dr6 & ~0xfUL))
		ret = NOTIFY_DONE;
	set_debugreg_n(dr7, 7);
	return ret;
}

static struct notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	.priority = 0x7fffffff,
};

static int __init init_hw_breakpoint(void)
{
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
core_initcall(init_hw_breakpoint);
