/*
 * NMI dispatch: the handler chains by type and their walk, the board's reason port (PCI
 * SERR, I/O check), the report of NMIs nobody claimed, back-to-back NMI swallowing and the
 * per-CPU nesting guard that turns an NMI arriving inside do_nmi into one more pass.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/ratelimit.h>
#include <quarn/cpumask.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/string.h>
#include <quarn/delay.h>
#include <quarn/moduleparam.h>
#include <asm/nmi.h>
#include <asm/io.h>
#include <asm/traps.h>
#include <asm/desc.h>
#include <asm/stacktrace.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <quarn/sched/clock.h>
#include "../entry/entry_hooks.h"
#include "traps_hooks.h"

struct nmi_desc {
	raw_spinlock_t lock; /* writers only; readers walk the list locklessly */
	struct list_head head;
};

#define NMI_DESC_INIT(n) { __RAW_SPIN_LOCK_UNLOCKED(n), { &nmi_desc[n].head, &nmi_desc[n].head } }
static struct nmi_desc nmi_desc[NMI_MAX] = {
	NMI_DESC_INIT(0), NMI_DESC_INIT(1), NMI_DESC_INIT(2), NMI_DESC_INIT(3),
};

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
static DEFINE_PER_CPU(bool, swallow_nmi);
static DEFINE_PER_CPU(unsigned long, last_nmi_rip);

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING,
	NMI_LATCHED,
};
static DEFINE_PER_CPU(enum nmi_states, nmi_state);
static DEFINE_PER_CPU(unsigned long, nmi_cr2);
static DEFINE_PER_CPU(int, update_debug_stack);
DECLARE_PER_CPU(int, debug_stack_usage);

static DEFINE_RAW_SPINLOCK(nmi_reason_lock);

u64 nmi_longest_ns = 1000000; /* 1 ms */
int ignore_nmis;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;

static int __init setup_unknown_nmi_panic(char *str)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

static DEFINE_RATELIMIT_STATE(nmi_duration_rs, 5 * 250, 10);

/* --- the chains -------------------------------------------------------------------------- */

static void nmi_check_duration(struct nmiaction *a, u64 duration)
{
	if (duration < nmi_longest_ns || duration < a->max_duration)
		return;
	a->max_duration = duration;
	u64 whole_msecs = duration / 1000000;
	int remainder_ns = (int)((duration % 1000000) / 1000);
	if (__ratelimit(&nmi_duration_rs))
		pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
			(void *)a->handler, (long long)whole_msecs, remainder_ns);
}

/* Every handler of the chain runs: NMIs are edge-triggered and several may be latched as one. */
int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = &nmi_desc[type];
	int handled = 0;

	for (struct list_head *p = READ_ONCE(desc->head.next); p != &desc->head; p = READ_ONCE(p->next)) {
		struct nmiaction *a = container_of(p, struct nmiaction, list);
		u64 delta = local_clock();
		int thishandled = a->handler(type, regs);
		handled += thishandled;
		delta = local_clock() - delta;
		trace_nmi_handler((void *)a->handler, (s64)delta, thishandled);
		nmi_check_duration(a, delta);
	}
	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	if (type >= NMI_MAX || !action->handler)
		return -EINVAL;

	struct nmi_desc *desc = &nmi_desc[type];
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);

	/* The board lines expect one handler each. */
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));

	/* Publish a fully built entry: readers follow next pointers without the lock. */
	struct list_head *prev = (action->flags & NMI_FLAG_FIRST) ? &desc->head : desc->head.prev;
	struct list_head *next = prev->next;
	action->list.next = next;
	action->list.prev = prev;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(prev->next, &action->list);
	next->prev = &action->list;

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	if (type >= NMI_MAX)
		return;
	struct nmi_desc *desc = &nmi_desc[type];
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct list_head *p = desc->head.next; p != &desc->head; p = p->next) {
		struct nmiaction *a = container_of(p, struct nmiaction, list);
		if (!strcmp(a->name, name)) {
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", a->name);
			/* Unlink for readers; the entry's own next stays valid for a walker on it. */
			WRITE_ONCE(p->prev->next, p->next);
			p->next->prev = p->prev;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	/* No CPU may still run the handler when the caller frees it. */
	synchronize_rcu();
}

/* --- reasons ----------------------------------------------------------------------------- */

static unsigned char get_nmi_reason(void)
{
	return x86_platform.get_nmi_reason();
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;

	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");

	/* Clear and disable the PCI SERR line. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR;
	outb(reason, NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;

	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);

	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		/* Reached when an NMI comes in during a panic. */
		return;
	}

	/* Clear and disable the line for about two seconds, then re-enable it. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	for (int i = 19999; i; i--) {
		touch_nmi_watchdog();
		touch_softlockup_watchdog();
		udelay(100);
	}
	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		this_cpu_add(nmi_stats.unknown, handled);
		return;
	}
	this_cpu_add(nmi_stats.unknown, 1);

	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	pr_emerg("Do you have a strange power saving mode enabled?\n");
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
}

void default_do_nmi(struct pt_regs *regs)
{
	bool b2b = false;

	/*
	 * An NMI at the same ip as the previous one may be the latched second event of an NMI
	 * whose handlers already did the work of both.
	 */
	if (regs->ip == this_cpu_read(last_nmi_rip))
		b2b = true;
	else
		this_cpu_write(swallow_nmi, false);
	this_cpu_write(last_nmi_rip, regs->ip);

	int handled = nmi_handle(NMI_LOCAL, regs);
	this_cpu_add(nmi_stats.normal, handled);
	if (handled) {
		if (handled > 1)
			this_cpu_write(swallow_nmi, true);
		return;
	}

	/* A try-lock loop, so that a CPU spinning here can still be stopped for a crash dump. */
	while (!raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	unsigned char reason = get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		this_cpu_add(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && this_cpu_read(swallow_nmi))
		this_cpu_add(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

/* --- the entry ---------------------------------------------------------------------------- */

/* On the second debug stack or the debug stack in use: a nested #DB must not reuse it. */
int is_debug_stack(unsigned long addr)
{
	struct cea_exception_stacks *es = this_cpu_read(cea_exception_stacks);
	if (this_cpu_read(debug_stack_usage))
		return 1;
	if (!es)
		return 0;
	unsigned long begin = (unsigned long)es->DB1_stack;
	unsigned long end = (unsigned long)es->MCE_stack_guard;
	return addr >= begin && addr < end;
}

extern "C" void do_nmi(struct pt_regs *regs, long error_code)
{
	if (!cpu_online(smp_processor_id()))
		return;

	/* A nested NMI only latches: the running instance makes one more pass. */
	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, NMI_EXECUTING);
	this_cpu_write(nmi_cr2, native_read_cr2());

	for (;;) {
		if (is_debug_stack(regs->sp)) {
			debug_stack_set_zero();
			this_cpu_write(update_debug_stack, 1);
		}

		nmi_enter();
		inc_irq_stat_nmi();
		if (!ignore_nmis)
			default_do_nmi(regs);
		nmi_exit();

		if (unlikely(this_cpu_read(update_debug_stack))) {
			debug_stack_reset();
			this_cpu_write(update_debug_stack, 0);
		}

		/* A handler's page fault must not leave its CR2 to the interrupted fault handler. */
		if (unlikely(this_cpu_read(nmi_cr2) != native_read_cr2())) {
			unsigned long cr2 = this_cpu_read(nmi_cr2);
			__asm__ __volatile__("mov %0, %%cr2" ::"r"(cr2) : "memory");
		}

		enum nmi_states s = this_cpu_read(nmi_state);
		this_cpu_write(nmi_state, (enum nmi_states)(s - 1));
		if (s != NMI_LATCHED)
			break;
	}

	if (user_mode(regs))
		mds_user_clear_cpu_buffers();
}

void stop_nmi(void)
{
	ignore_nmis++;
}

void restart_nmi(void)
{
	ignore_nmis--;
}

/* The idle loop: the next NMI is not back-to-back with the last. */
void local_touch_nmi(void)
{
	this_cpu_write(last_nmi_rip, 0);
}
