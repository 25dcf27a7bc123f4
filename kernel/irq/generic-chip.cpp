/*
 * Generic register-based interrupt chips: one bit per line in enable/disable/mask/ack/eoi
 * registers with a cached mask, set-up for a range of lines or for the lines of a domain,
 * and the system-wide suspend/resume/shutdown of all such chips.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/io.h>
#include <asm/io.h>
#include "internals.h"

static LIST_HEAD(gc_list);
static DEFINE_RAW_SPINLOCK(gc_lock);

static inline struct irq_chip_generic *irq_data_get_gc(struct irq_data *d)
{
	return (struct irq_chip_generic *)d->chip_data;
}

static inline void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long reg_offset)
{
	void __iomem *addr = (char __iomem *)gc->reg_base + reg_offset;
	if (gc->reg_writel)
		gc->reg_writel(val, addr);
	else
		writel(val, addr);
}

static inline u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long reg_offset)
{
	void __iomem *addr = (char __iomem *)gc->reg_base + reg_offset;
	return gc->reg_readl ? gc->reg_readl(addr) : readl(addr);
}

void irq_gc_noop(struct irq_data *) {}

void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
	raw_spin_unlock(&gc->lock);
}

void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	*ct->mask_cache |= d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.enable);
	*ct->mask_cache |= d->mask;
	raw_spin_unlock(&gc->lock);
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, ~d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_mask_disable_and_ack_set(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.eoi);
	raw_spin_unlock(&gc->lock);
}

int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	u32 mask = d->mask;
	if (!(mask & gc->wake_enabled))
		return -EINVAL;
	raw_spin_lock(&gc->lock);
	if (on)
		gc->wake_active |= mask;
	else
		gc->wake_active &= ~mask;
	raw_spin_unlock(&gc->lock);
	return 0;
}

u32 irq_readl_be(void __iomem *addr)
{
	return __builtin_bswap32(readl(addr));
}

void irq_writel_be(u32 val, void __iomem *addr)
{
	writel(__builtin_bswap32(val), addr);
}

void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
			   void __iomem *reg_base, irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = (unsigned int)num_ct;
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	gc->chip_types->chip.name = name;
	gc->chip_types->handler = handler;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void __iomem *reg_base, irq_flow_handler_t handler)
{
	size_t sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * (size_t)num_ct;
	struct irq_chip_generic *gc = (struct irq_chip_generic *)kzalloc(sz, GFP_KERNEL);
	if (gc)
		irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}

static void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	u32 *mskptr = &gc->mask_cache;
	unsigned long mskreg = ct->regs.mask;

	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			mskptr = &ct[i].mask_cache_priv;
			mskreg = ct[i].regs.mask;
		}
		ct[i].mask_cache = mskptr;
		if (flags & IRQ_GC_INIT_MASK_CACHE)
			*mskptr = irq_reg_readl(gc, mskreg);
	}
}

int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				     enum irq_gc_flags gcflags)
{
	if (d->gc)
		return -EBUSY;
	int numchips = (int)DIV_ROUND_UP(d->revmap_size, (unsigned int)irqs_per_chip);
	if (!numchips)
		return -EINVAL;

	size_t gc_sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
	size_t sz = sizeof(struct irq_domain_chip_generic) + (size_t)numchips * sizeof(void *) +
		    (size_t)numchips * gc_sz;
	struct irq_domain_chip_generic *dgc = (struct irq_domain_chip_generic *)kzalloc(sz, GFP_KERNEL);
	if (!dgc)
		return -ENOMEM;
	dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
	dgc->num_chips = (unsigned int)numchips;
	dgc->irq_flags_to_set = set;
	dgc->irq_flags_to_clear = clr;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	char *tmp = (char *)dgc + sizeof(*dgc) + (size_t)numchips * sizeof(void *);
	for (int i = 0; i < numchips; i++) {
		struct irq_chip_generic *gc = (struct irq_chip_generic *)tmp;
		dgc->gc[i] = gc;
		irq_init_generic_chip(gc, name, num_ct, (unsigned int)(i * irqs_per_chip), nullptr, handler);
		gc->domain = d;
		if (gcflags & IRQ_GC_BE_IO) {
			gc->reg_readl = irq_readl_be;
			gc->reg_writel = irq_writel_be;
		}
		unsigned long flags;
		raw_spin_lock_irqsave(&gc_lock, flags);
		list_add_tail(&gc->list, &gc_list);
		raw_spin_unlock_irqrestore(&gc_lock, flags);
		tmp += gc_sz;
	}
	return 0;
}

static struct irq_chip_generic *__irq_get_domain_generic_chip(struct irq_domain *d, irq_hw_number_t hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc)
		return (struct irq_chip_generic *)ERR_PTR(-ENODEV);
	unsigned int idx = (unsigned int)(hw_irq / dgc->irqs_per_chip);
	if (idx >= dgc->num_chips)
		return (struct irq_chip_generic *)ERR_PTR(-EINVAL);
	return dgc->gc[idx];
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq);
	return !IS_ERR(gc) ? gc : nullptr;
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq)
{
	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	struct irq_domain_chip_generic *dgc = d->gc;
	struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq);
	if (IS_ERR(gc))
		return (int)PTR_ERR(gc);

	unsigned int idx = (unsigned int)(hw_irq % dgc->irqs_per_chip);
	if (test_bit(idx, &gc->unused))
		return -ENOTSUPP;
	if (test_bit(idx, &gc->installed))
		return -EBUSY;

	struct irq_chip_type *ct = gc->chip_types;
	struct irq_chip *chip = &ct->chip;

	/* The first mapping of a chip sets up its mask caches. */
	if (!gc->installed) {
		unsigned long flags;
		raw_spin_lock_irqsave(&gc->lock, flags);
		irq_gc_init_mask_cache(gc, dgc->gc_flags);
		raw_spin_unlock_irqrestore(&gc->lock, flags);
	}
	set_bit(idx, &gc->installed);

	if (chip->irq_calc_mask)
		chip->irq_calc_mask(data);
	else
		data->mask = 1u << idx;

	irq_domain_set_info(d, virq, hw_irq, chip, gc, ct->handler, nullptr, nullptr);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

void irq_unmap_generic_chip(struct irq_domain *d, unsigned int virq)
{
	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	if (!data)
		return;
	unsigned int hw_irq = (unsigned int)data->hwirq;
	struct irq_chip_generic *gc = irq_get_domain_generic_chip(d, hw_irq);
	if (!gc)
		return;
	unsigned int irq_idx = hw_irq % d->gc->irqs_per_chip;
	clear_bit(irq_idx, &gc->installed);
	irq_domain_set_info(d, virq, hw_irq, &no_irq_chip, nullptr, nullptr, nullptr, nullptr);
}

const struct irq_domain_ops irq_generic_chip_ops = {
	.map = irq_map_generic_chip,
	.unmap = irq_unmap_generic_chip,
	.xlate = irq_domain_xlate_onetwocell,
};

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;
	struct irq_chip *chip = &ct->chip;
	unsigned int i;

	{
		unsigned long f;
		raw_spin_lock_irqsave(&gc_lock, f);
		list_add_tail(&gc->list, &gc_list);
		raw_spin_unlock_irqrestore(&gc_lock, f);
	}
	irq_gc_init_mask_cache(gc, flags);

	for (i = gc->irq_base; msk; msk >>= 1, i++) {
		if (!(msk & 0x01))
			continue;
		if (!(flags & IRQ_GC_NO_MASK)) {
			struct irq_data *d = irq_get_irq_data(i);
			if (d) {
				if (chip->irq_calc_mask)
					chip->irq_calc_mask(d);
				else
					d->mask = 1u << (i - gc->irq_base);
			}
		}
		irq_set_chip_and_handler(i, chip, ct->handler);
		irq_set_chip_data(i, gc);
		irq_modify_status(i, clr, set);
	}
	gc->irq_cnt = i - gc->irq_base;
}

int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = irq_data_get_gc(d);
	struct irq_chip_type *ct = gc->chip_types;
	for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
		if (ct->type & type) {
			d->chip = &ct->chip;
			irq_data_to_desc(d)->handle_irq = ct->handler;
			return 0;
		}
	}
	return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
	{
		unsigned long f;
		raw_spin_lock_irqsave(&gc_lock, f);
		list_del(&gc->list);
		raw_spin_unlock_irqrestore(&gc_lock, f);
	}
	for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
		if (!(msk & 0x01))
			continue;
		irq_set_handler(i, nullptr);
		irq_set_chip(i, &no_irq_chip);
		irq_set_chip_data(i, nullptr);
		irq_modify_status(i, clr, set);
	}
}

/* The line that stands for a generic chip in the system-wide hooks, or null. */
static struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);
	if (!gc->installed)
		return nullptr;
	unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + (unsigned int)__ffs(gc->installed));
	return virq ? irq_get_irq_data(virq) : nullptr;
}

int irq_gc_suspend(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_suspend) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_suspend(data);
		}
		if (gc->suspend)
			gc->suspend(gc);
	}
	return 0;
}

void irq_gc_resume(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (gc->resume)
			gc->resume(gc);
		if (ct->chip.irq_resume) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_resume(data);
		}
	}
}

void irq_gc_shutdown(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_pm_shutdown) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_pm_shutdown(data);
		}
	}
}
