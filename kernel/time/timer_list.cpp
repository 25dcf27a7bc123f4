/* /proc/timer_list: every CPU's timer bases, tickless state and tick devices. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/hrtimer.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/nmi.h>
#include <quarn/timerqueue.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/timekeeping.h>
#include <quarn/timer.h>

struct timer_list_iter {
	int cpu;
	bool second_pass;
	u64 now;
};

/* With a sequential file the text goes there, without one to the kernel log. */
__printf(2, 3) static void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

static void print_name_offset(struct seq_file *m, const void *sym)
{
	char symname[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(symname, (unsigned long)sym);
	if (!symname[0] || (symname[0] == '0' && symname[1] == 'x'))
		SEQ_printf(m, "<%pK>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

static void print_timer(struct seq_file *m, struct hrtimer *taddr, struct hrtimer *timer, int idx,
			u64 now)
{
	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_printf(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_printf(m, ", S:%02x", timer->state);
	SEQ_printf(m, "\n");
	s64 soft = (s64)timer->_softexpires, hard = (s64)timer->node.expires;
	SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
		   (unsigned long long)soft, (unsigned long long)hard, (long long)(soft - (s64)now),
		   (long long)(hard - (s64)now));
}

/* The list cannot be printed under the lock: copy one entry at a time, walking afresh each time. */
static void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	int i = 0;
	for (;;) {
		struct hrtimer tmp, *timer;
		unsigned long flags;
		touch_nmi_watchdog();
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		struct timerqueue_node *curr = timerqueue_getnext(&base->active);
		for (int n = 0; curr && n < i; n++)
			curr = timerqueue_iterate_next(curr);
		if (!curr) {
			raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
			return;
		}
		timer = container_of(curr, struct hrtimer, node);
		tmp = *timer;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		print_timer(m, timer, &tmp, i, now);
		i++;
	}
}

static void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	SEQ_printf(m, "  .base:       %pK\n", base);
	SEQ_printf(m, "  .index:      %d\n", (int)base->index);
	SEQ_printf(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now + (u64)base->offset);
}

static void print_cpu(struct seq_file *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	SEQ_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, cpu_base->clock_base + i, now);
	}
#define P(x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(cpu_base->x))
#define P_ns(x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(cpu_base->x))
	P_ns(expires_next);
	P(hres_active);
	P(nr_events);
	P(nr_retries);
	P(nr_hangs);
	P(max_hang_time);
#undef P
#undef P_ns
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
#define P(x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(ts->x))
#define P_ns(x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(ts->x))
	P(nohz_mode);
	P_ns(last_tick);
	P(tick_stopped);
	P(idle_jiffies);
	P(idle_calls);
	P(idle_sleeps);
	P_ns(idle_entrytime);
	P_ns(idle_waketime);
	P_ns(idle_exittime);
	P_ns(idle_sleeptime);
	P_ns(iowait_sleeptime);
	P(last_jiffies);
	P(next_timer);
	P_ns(idle_expires);
#undef P
#undef P_ns
	SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	SEQ_printf(m, "\n");
}

static void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td ? td->evtdev : nullptr;
	touch_nmi_watchdog();
	SEQ_printf(m, "Tick Device: mode:     %d\n", td ? (int)td->mode : 0);
	if (cpu < 0)
		SEQ_printf(m, "Broadcast device\n");
	else
		SEQ_printf(m, "Per CPU device: %d\n", cpu);
	SEQ_printf(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	SEQ_printf(m, " mult:           %u\n", dev->mult);
	SEQ_printf(m, " shift:          %u\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", (int)clockevent_get_state(dev));
	SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_printf(m, "\n");
	if (dev->set_state_shutdown) {
		SEQ_printf(m, " shutdown: ");
		print_name_offset(m, (const void *)dev->set_state_shutdown);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_periodic) {
		SEQ_printf(m, " periodic: ");
		print_name_offset(m, (const void *)dev->set_state_periodic);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_oneshot) {
		SEQ_printf(m, " oneshot:  ");
		print_name_offset(m, (const void *)dev->set_state_oneshot);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_oneshot_stopped) {
		SEQ_printf(m, " oneshot stopped: ");
		print_name_offset(m, (const void *)dev->set_state_oneshot_stopped);
		SEQ_printf(m, "\n");
	}
	if (dev->tick_resume) {
		SEQ_printf(m, " resume:   ");
		print_name_offset(m, (const void *)dev->tick_resume);
		SEQ_printf(m, "\n");
	}
	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " retries:        %lu\n", dev->retries);
	SEQ_printf(m, "\n");
}

static void timer_list_show_tickdevices_header(struct seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_printf(m, "tick_broadcast_mask: %*pb\n", cpumask_pr_args(tick_get_broadcast_mask()));
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %*pb\n",
		   cpumask_pr_args(tick_get_broadcast_oneshot_mask()));
	SEQ_printf(m, "\n");
}

static void timer_list_header(struct seq_file *m, u64 now)
{
	SEQ_printf(m, "Timer List Version: v0.8\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (unsigned long long)now);
	SEQ_printf(m, "\n");
}

void sysrq_timer_list_show(void)
{
	u64 now = (u64)ktime_get();
	int cpu;
	timer_list_header(nullptr, now);
	for_each_online_cpu(cpu)
		print_cpu(nullptr, cpu, now);
	timer_list_show_tickdevices_header(nullptr);
	for_each_online_cpu(cpu)
		print_tickdevice(nullptr, tick_get_device(cpu), cpu);
}

static int timer_list_show(struct seq_file *m, void *v)
{
	struct timer_list_iter *iter = (struct timer_list_iter *)v;
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu == -1)
		timer_list_show_tickdevices_header(m);
	else
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	return 0;
}

static void *move_iter(struct timer_list_iter *iter, loff_t offset)
{
	for (; offset; offset--) {
		iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
		if (iter->cpu >= (int)nr_cpu_ids) {
			if (!iter->second_pass) {
				iter->cpu = -1;
				iter->second_pass = true;
			} else {
				return nullptr;
			}
		}
	}
	return iter;
}

static void *timer_list_start(struct seq_file *file, loff_t *offset)
{
	struct timer_list_iter *iter = (struct timer_list_iter *)file->private_;
	if (!*offset)
		iter->now = (u64)ktime_get();
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

static void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
	struct timer_list_iter *iter = (struct timer_list_iter *)file->private_;
	++*offset;
	return move_iter(iter, 1);
}

static void timer_list_stop(struct seq_file *seq, void *v) {}

static const struct seq_operations timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

static int __init init_timer_list_procfs(void)
{
	struct proc_dir_entry *pe = proc_create_seq_private("timer_list", 0400, nullptr,
							    &timer_list_sops,
							    sizeof(struct timer_list_iter), nullptr);
	if (!pe)
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);
