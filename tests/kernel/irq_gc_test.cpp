/*
 * Generic register-based chips on a register block in ordinary memory: the register
 * operations, set-up for a range of lines, and the chips of a domain.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/numa.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqdomain.h>

enum { R_ENABLE, R_DISABLE, R_MASK, R_ACK, R_EOI, R_COUNT };

static void gc_register_operations(struct ktest *t)
{
	static u32 regs[R_COUNT];
	int base = irq_alloc_descs(-1, 64, 4, NUMA_NO_NODE);
	KASSERT_GT(t, base, 0);
	struct irq_chip_generic *gc = irq_alloc_generic_chip("gc", 1, (unsigned int)base, regs, handle_level_irq);
	KASSERT_TRUE(t, gc != nullptr);
	struct irq_chip_type *ct = gc->chip_types;
	ct->regs.enable = R_ENABLE * 4;
	ct->regs.disable = R_DISABLE * 4;
	ct->regs.mask = R_MASK * 4;
	ct->regs.ack = R_ACK * 4;
	ct->regs.eoi = R_EOI * 4;
	ct->chip.irq_mask = irq_gc_mask_set_bit;
	ct->chip.irq_unmask = irq_gc_mask_clr_bit;
	ct->chip.irq_ack = irq_gc_ack_clr_bit;
	ct->chip.irq_set_wake = irq_gc_set_wake;

	/* Lines base and base + 2 only; the count reaches past the highest one. */
	regs[R_MASK] = 0x1;
	irq_setup_generic_chip(gc, 0x5, IRQ_GC_INIT_MASK_CACHE, 0, 0);
	KEXPECT_EQ(t, gc->irq_cnt, 3u);
	KEXPECT_EQ(t, gc->mask_cache, 0x1u);
	KEXPECT_TRUE(t, irq_get_chip((unsigned int)base) == &ct->chip);
	KEXPECT_TRUE(t, irq_get_chip((unsigned int)base + 1) == &no_irq_chip);
	KEXPECT_TRUE(t, irq_get_chip_data((unsigned int)base + 2) == gc);

	/* Line 3 of the block: set then clear its bit in the cached mask. */
	struct irq_data d3 = {};
	struct irq_common_data common = {};
	d3.common = &common;
	d3.chip = &ct->chip;
	d3.chip_data = gc;
	d3.mask = 1u << 3;
	irq_gc_mask_set_bit(&d3);
	KEXPECT_EQ(t, regs[R_MASK], 0x9u);
	irq_gc_mask_clr_bit(&d3);
	KEXPECT_EQ(t, regs[R_MASK], 0x1u);

	struct irq_data *d0 = irq_get_irq_data((unsigned int)base);
	KEXPECT_EQ(t, d0->mask, 1u);
	irq_gc_ack_clr_bit(d0);
	KEXPECT_EQ(t, regs[R_ACK], 0xfffffffeu);

	/* Wake-up only for lines the driver allowed. */
	KEXPECT_EQ(t, irq_gc_set_wake(d0, 1), -EINVAL);
	KEXPECT_EQ(t, gc->wake_active, 0u);
	gc->wake_enabled = 0x1;
	KEXPECT_EQ(t, irq_gc_set_wake(d0, 1), 0);
	KEXPECT_EQ(t, gc->wake_active, 0x1u);

	irq_remove_generic_chip(gc, 0x5, 0, 0);
	KEXPECT_TRUE(t, irq_get_chip((unsigned int)base) == &no_irq_chip);
	kfree(gc);
	irq_free_descs((unsigned int)base, 4);
}

static void gc_chips_of_a_domain(struct ktest *t)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
	KASSERT_TRUE(t, d != nullptr);
	KASSERT_EQ(t, irq_domain_alloc_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, 0, (enum irq_gc_flags)0), 0);
	KEXPECT_EQ(t, d->gc->num_chips, 2u);
	KEXPECT_EQ(t, d->gc->gc[0]->irq_base, 0u);
	KEXPECT_EQ(t, d->gc->gc[1]->irq_base, 32u);
	KEXPECT_EQ(t, irq_domain_alloc_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, 0, (enum irq_gc_flags)0),
		   -EBUSY);

	static u32 regs[R_COUNT];
	d->gc->gc[1]->reg_base = regs;
	d->gc->gc[1]->unused = 1u << 2;
	unsigned int v = irq_create_mapping(d, 33);
	KASSERT_GT(t, v, 0u);
	KEXPECT_TRUE(t, irq_get_chip_data(v) == d->gc->gc[1]);
	KEXPECT_EQ(t, irq_get_irq_data(v)->mask, 1u << 1);
	KEXPECT_TRUE(t, irq_get_domain_generic_chip(d, 33) == d->gc->gc[1]);
	KEXPECT_TRUE(t, irq_get_domain_generic_chip(d, 64) == nullptr);

	/* Unusable and already installed lines are refused. */
	int spare = irq_alloc_desc(NUMA_NO_NODE);
	KASSERT_GT(t, spare, 0);
	KEXPECT_EQ(t, irq_map_generic_chip(d, (unsigned int)spare, 34), -ENOTSUPP);
	KEXPECT_EQ(t, irq_map_generic_chip(d, (unsigned int)spare, 33), -EBUSY);
	irq_free_desc((unsigned int)spare);

	irq_dispose_mapping(v);
	KEXPECT_EQ(t, d->gc->gc[1]->installed, 0ul);
	/* The domain stays: its chips remain on the system-wide list of generic chips. */
}

KTEST_SUITE(irq_gc, KTEST_CASE(gc_register_operations), KTEST_CASE(gc_chips_of_a_domain));
