/*
 * Interrupt /proc files: /proc/interrupts (one line per interrupt number in use, counts per
 * CPU) and the /proc/irq directory with one directory per interrupt number.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/irqnr.h>
#include <quarn/cpumask.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include "internals.h"

static struct proc_dir_entry *root_irq_dir;
static DEFINE_MUTEX(register_lock);

static int irq_spurious_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_);
	if (!desc)
		return 0;
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
		   desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[12];
	if (!root_irq_dir || (desc->irq_data.chip == &no_irq_chip))
		return;
	mutex_lock(&register_lock);
	if (!desc->dir) {
		snprintf(name, sizeof(name), "%u", irq);
		desc->dir = proc_mkdir(name, root_irq_dir);
		if (desc->dir)
			proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_proc_show,
						(void *)(unsigned long)irq);
	}
	mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[12];
	if (!root_irq_dir || !desc->dir)
		return;
	snprintf(name, sizeof(name), "%u", irq);
	remove_proc_subtree(name, root_irq_dir);
	desc->dir = nullptr;
}

void register_handler_proc(unsigned int irq, struct irqaction *action) {}
void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}

void init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			register_irq_proc(irq, desc);
	}
}

/* One line per interrupt number with a handler: counts per online CPU, chip and handlers. */
static int show_interrupts(struct seq_file *p, void *v)
{
	int i = *(loff_t *)v, j;
	if (i > nr_irqs)
		return 0;
	if (i == 0) {
		seq_printf(p, "%*s", 4, "");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}
	if (i == nr_irqs)
		return 0;
	struct irq_desc *desc = irq_to_desc((unsigned int)i);
	if (!desc)
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	unsigned int any = 0;
	for_each_online_cpu(j)
		any |= desc->kstat_irqs ? kstat_irqs_cpu((unsigned int)i, j) : 0;
	struct irqaction *action = desc->action;
	if (action || any) {
		seq_printf(p, "%3d: ", i);
		for_each_online_cpu(j)
			seq_printf(p, "%10u ", desc->kstat_irqs ? kstat_irqs_cpu((unsigned int)i, j) : 0);
		struct irq_chip *chip = desc->irq_data.chip;
		seq_printf(p, " %8s", chip && chip->name ? chip->name : "None");
		seq_printf(p, " %-8lu", (unsigned long)desc->irq_data.hwirq);
		if (desc->name)
			seq_printf(p, "-%-8s", desc->name);
		if (action) {
			seq_printf(p, "  %s", action->name ? action->name : "");
			while ((action = action->next) != nullptr)
				seq_printf(p, ", %s", action->name ? action->name : "");
		}
		seq_putc(p, '\n');
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

static void *int_seq_start(struct seq_file *f, loff_t *pos)
{
	return (*pos <= nr_irqs) ? pos : nullptr;
}

static void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	if (*pos > nr_irqs)
		return nullptr;
	return pos;
}

static void int_seq_stop(struct seq_file *f, void *v) {}

static const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

static int __init proc_interrupts_init(void)
{
	proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
	return 0;
}
fs_initcall(proc_interrupts_init);
