/*
 * /sys/kernel/irq: one directory per interrupt descriptor, named by its number, with read-only
 * reports of its counts, chip, hardware number, trigger type, wake-up state, flow name and
 * actions. The descriptor's object anchors its lifetime: its release frees the descriptor.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqnr.h>
#include <quarn/interrupt.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/printk.h>
#include "internals.h"

static struct kobject *irq_kobj_base;

#define IRQ_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)

static struct irq_desc *kobj_to_desc(struct kobject *kobj)
{
	return container_of(kobj, struct irq_desc, kobj);
}

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	const char *p = "";
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int c = desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
		ret += scnprintf(buf + ret, PAGE_SIZE - (size_t)ret, "%s%u", p, c);
		p = ",";
	}
	ret += scnprintf(buf + ret, PAGE_SIZE - (size_t)ret, "\n");
	return ret;
}
IRQ_ATTR_RO(per_cpu_count);

static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	raw_spin_lock_irq(&desc->lock);
	if (desc->irq_data.chip && desc->irq_data.chip->name)
		ret = scnprintf(buf, PAGE_SIZE, "%s\n", desc->irq_data.chip->name);
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}
IRQ_ATTR_RO(chip_name);

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	raw_spin_lock_irq(&desc->lock);
	if (desc->irq_data.domain)
		ret = sprintf(buf, "%d\n", (int)desc->irq_data.hwirq);
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}
IRQ_ATTR_RO(hwirq);

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	raw_spin_lock_irq(&desc->lock);
	ssize_t ret = sprintf(buf, "%s\n", irqd_is_level_type(&desc->irq_data) ? "level" : "edge");
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}
IRQ_ATTR_RO(type);

static ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	raw_spin_lock_irq(&desc->lock);
	ssize_t ret = sprintf(buf, "%s\n", irqd_is_wakeup_set(&desc->irq_data) ? "enabled" : "disabled");
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}
IRQ_ATTR_RO(wakeup);

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	raw_spin_lock_irq(&desc->lock);
	if (desc->name)
		ret = scnprintf(buf, PAGE_SIZE, "%s\n", desc->name);
	raw_spin_unlock_irq(&desc->lock);
	return ret;
}
IRQ_ATTR_RO(name);

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	const char *p = "";
	raw_spin_lock_irq(&desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		ret += scnprintf(buf + ret, PAGE_SIZE - (size_t)ret, "%s%s", p, action->name ? action->name : "");
		p = ",";
	}
	raw_spin_unlock_irq(&desc->lock);
	if (ret)
		ret += scnprintf(buf + ret, PAGE_SIZE - (size_t)ret, "\n");
	return ret;
}
IRQ_ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr,	  &name_attr.attr,	&actions_attr.attr, nullptr,
};

static void irq_kobj_release(struct kobject *kobj)
{
	irq_desc_free_parts(kobj_to_desc(kobj));
}

static const struct kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = irq_attrs,
};

void irq_desc_kobj_init(struct irq_desc *desc)
{
	kobject_init(&desc->kobj, &irq_kobj_type);
}

/* Called with sparse_irq_lock held, by descriptor allocation and by the start-up below. */
void irq_sysfs_add(int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
}

void irq_sysfs_del(struct irq_desc *desc)
{
	if (desc->kobj.state_in_sysfs)
		kobject_del(&desc->kobj);
}

static int __init irq_sysfs_init(void)
{
	irq_lock_sparse();
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base) {
		irq_unlock_sparse();
		return -ENOMEM;
	}
	for (int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (desc)
			irq_sysfs_add(irq, desc);
	}
	irq_unlock_sparse();
	return 0;
}
postcore_initcall(irq_sysfs_init);
