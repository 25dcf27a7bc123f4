/*
 * Interrupt core tests on a software-only chip: lines are driven by generic_handle_irq from
 * inside irq_enter/irq_exit, and the chip records every operation in order.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/numa.h>
#include <quarn/hardirq.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/interrupt.h>
#include <quarn/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>

/* --- the recording chip -------------------------------------------------------------------- */

static char chip_log[128];
static unsigned int chip_log_len;
static int retrigger_calls;
static int set_type_result;

static void log_op(char c)
{
	if (chip_log_len + 1 < sizeof(chip_log)) {
		chip_log[chip_log_len++] = c;
		chip_log[chip_log_len] = 0;
	}
}

static void log_reset(void)
{
	chip_log_len = 0;
	chip_log[0] = 0;
	retrigger_calls = 0;
}

static void tc_mask(struct irq_data *) { log_op('M'); }
static void tc_unmask(struct irq_data *) { log_op('U'); }
static void tc_ack(struct irq_data *) { log_op('A'); }
static void tc_eoi(struct irq_data *) { log_op('E'); }
static int tc_retrigger(struct irq_data *)
{
	retrigger_calls++;
	return 1;
}
static int tc_set_type(struct irq_data *, unsigned int type)
{
	log_op('T');
	return set_type_result;
}

static struct irq_chip test_chip = {
	.name = "testchip",
	.irq_ack = tc_ack,
	.irq_mask = tc_mask,
	.irq_unmask = tc_unmask,
	.irq_eoi = tc_eoi,
	.irq_retrigger = tc_retrigger,
	.irq_set_type = tc_set_type,
};

/* Fires a line as the dispatcher would: hard-interrupt context, interrupts off. */
static void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
	local_irq_restore(flags);
}

/* A fresh line above the legacy range with the test chip and the given flow handler. */
static int new_line(irq_flow_handler_t flow)
{
	int irq = irq_alloc_descs(-1, 64, 1, NUMA_NO_NODE);
	if (irq < 0)
		return irq;
	irq_set_chip_and_handler((unsigned int)irq, &test_chip, flow);
	log_reset();
	return irq;
}

static void drop_line(int irq)
{
	irq_set_chip_and_handler((unsigned int)irq, nullptr, nullptr);
	irq_free_desc((unsigned int)irq);
}

/* --- handlers ------------------------------------------------------------------------------ */

struct counter {
	int calls;
	irqreturn_t ret;
};

static irqreturn_t count_handler(int, void *dev)
{
	struct counter *c = (struct counter *)dev;
	c->calls++;
	log_op('h');
	return c->ret;
}

/* --- cases -------------------------------------------------------------------------------- */

static void shared_line_reaches_both_handlers(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/request.cpp", 1);
	int irq = new_line(handle_level_irq);
	KASSERT_GT(t, irq, 0);
	struct counter a = { 0, IRQ_NONE }, b = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, IRQF_SHARED, "first", &a), 0);
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, IRQF_SHARED, "second", &b), 0);
	log_reset();
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 1);
	KEXPECT_EQ(t, b.calls, 1);
	KEXPECT_EQ(t, kstat_irqs((unsigned int)irq), 1u);
	/* Freeing returns the name given at request; a stranger's cookie frees nothing. */
	struct counter stranger = {};
	KEXPECT_TRUE(t, free_irq((unsigned int)irq, &stranger) == nullptr);
	KEXPECT_STREQ(t, (const char *)free_irq((unsigned int)irq, &a), "first");
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 1);
	KEXPECT_EQ(t, b.calls, 2);
	KEXPECT_STREQ(t, (const char *)free_irq((unsigned int)irq, &b), "second");
	/* The last free shuts the line down. */
	KEXPECT_TRUE(t, irqd_irq_disabled(irq_get_irq_data((unsigned int)irq)));
	drop_line(irq);
}

static void sharing_mismatches_refused(struct ktest *t)
{
	/* preset: a trigger type recorded on the line beforehand (as firmware mapping does). */
	static const struct {
		unsigned int preset;
		unsigned long first, second;
		int expect;
	} cases[] = {
		{ 0, IRQF_SHARED, 0, -EBUSY },
		{ 0, 0, IRQF_SHARED, -EBUSY },
		{ IRQ_TYPE_EDGE_RISING, IRQF_SHARED, IRQF_SHARED | IRQF_TRIGGER_HIGH, -EBUSY },
		{ 0, IRQF_SHARED, IRQF_SHARED | IRQF_PROBE_SHARED | IRQF_ONESHOT, -EBUSY },
		{ 0, IRQF_SHARED | IRQF_PERCPU, IRQF_SHARED, -EBUSY },
		{ 0, IRQF_SHARED | IRQF_TRIGGER_HIGH, IRQF_SHARED | IRQF_TRIGGER_HIGH, 0 },
		/* No recorded type: the differing request is accepted with a warning. */
		{ 0, IRQF_SHARED | IRQF_TRIGGER_RISING, IRQF_SHARED | IRQF_TRIGGER_HIGH, 0 },
	};
	for (const auto &c : cases) {
		int irq = new_line(handle_level_irq);
		KASSERT_GT(t, irq, 0);
		struct counter a = {}, b = {};
		set_type_result = 0;
		if (c.preset)
			irqd_set_trigger_type(irq_get_irq_data((unsigned int)irq), c.preset);
		KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, c.first, "a", &a), 0);
		int ret = request_irq((unsigned int)irq, count_handler, c.second, "b", &b);
		KEXPECT_EQ(t, ret, c.expect);
		/* A refused request leaves the first action alone. */
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		KEXPECT_TRUE(t, desc->action && desc->action->dev_id == &a);
		if (!ret)
			free_irq((unsigned int)irq, &b);
		free_irq((unsigned int)irq, &a);
		drop_line(irq);
	}
	/* A shared request without a cookie cannot be told apart from others. */
	int irq = new_line(handle_level_irq);
	KEXPECT_EQ(t, request_irq((unsigned int)irq, count_handler, IRQF_SHARED, "x", nullptr), -EINVAL);
	KEXPECT_EQ(t, request_irq(IRQ_UNCONNECTED, count_handler, 0, "x", nullptr), -ENOTCONN);
	drop_line(irq);
}

static void flow_handlers_drive_chip_in_order(struct ktest *t)
{
	static const struct {
		irq_flow_handler_t flow;
		const char *expect;
	} cases[] = {
		{ handle_level_irq, "MAhU" },
		{ handle_edge_irq, "Ah" },
		{ handle_fasteoi_irq, "hE" },
		{ handle_simple_irq, "h" },
	};
	for (const auto &c : cases) {
		int irq = new_line(c.flow);
		KASSERT_GT(t, irq, 0);
		struct counter a = { 0, IRQ_HANDLED };
		KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "flow", &a), 0);
		log_reset();
		fire((unsigned int)irq);
		KEXPECT_STREQ(t, chip_log, c.expect);
		free_irq((unsigned int)irq, &a);
		drop_line(irq);
	}
}

static void disabled_lines_are_masked_on_fire_and_resent(struct ktest *t)
{
	/* Lazy disable: the chip is left alone until the line fires, then masked and pending. */
	int irq = new_line(handle_edge_irq);
	KASSERT_GT(t, irq, 0);
	struct counter a = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "edge", &a), 0);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	log_reset();
	disable_irq((unsigned int)irq);
	KEXPECT_STREQ(t, chip_log, "");
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 0);
	KEXPECT_STREQ(t, chip_log, "MA");
	KEXPECT_TRUE(t, desc->istate & IRQS_PENDING);
	/* Enabling replays the lost edge through the chip. */
	enable_irq((unsigned int)irq);
	KEXPECT_EQ(t, retrigger_calls, 1);
	KEXPECT_FALSE(t, desc->istate & IRQS_PENDING);
	KEXPECT_TRUE(t, desc->istate & IRQS_REPLAY);
	free_irq((unsigned int)irq, &a);
	drop_line(irq);
}

static void disable_depth_nests(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/manage.cpp", 1);
	int irq = new_line(handle_level_irq);
	KASSERT_GT(t, irq, 0);
	struct counter a = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "depth", &a), 0);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_EQ(t, desc->depth, 0u);
	disable_irq((unsigned int)irq);
	disable_irq((unsigned int)irq);
	enable_irq((unsigned int)irq);
	KEXPECT_EQ(t, desc->depth, 1u);
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 0);
	enable_irq((unsigned int)irq);
	KEXPECT_EQ(t, desc->depth, 0u);
	KEXPECT_FALSE(t, irqd_irq_disabled(&desc->irq_data));
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 1);
	/* One more enable is unbalanced: a warning, and nothing changes. */
	enable_irq((unsigned int)irq);
	KEXPECT_EQ(t, desc->depth, 0u);
	free_irq((unsigned int)irq, &a);
	drop_line(irq);
}

static void noautoen_line_starts_on_first_enable(struct ktest *t)
{
	int irq = new_line(handle_fasteoi_irq);
	KASSERT_GT(t, irq, 0);
	irq_set_status_flags((unsigned int)irq, IRQ_NOAUTOEN);
	struct counter a = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "noauto", &a), 0);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_EQ(t, desc->depth, 1u);
	KEXPECT_FALSE(t, irqd_is_started(&desc->irq_data));
	enable_irq((unsigned int)irq);
	KEXPECT_TRUE(t, irqd_is_started(&desc->irq_data));
	KEXPECT_EQ(t, desc->depth, 0u);
	fire((unsigned int)irq);
	KEXPECT_EQ(t, a.calls, 1);
	free_irq((unsigned int)irq, &a);
	drop_line(irq);
}

static int unclaimed_budget;
static irqreturn_t mostly_unclaimed(int, void *)
{
	if (unclaimed_budget > 0) {
		unclaimed_budget--;
		return IRQ_NONE;
	}
	return IRQ_HANDLED;
}

static void spurious_line_disabled_after_window(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	/* 99,900 unclaimed of 100,000 is tolerated; 99,901 disables the line. */
	static const struct {
		int unclaimed;
		bool disabled;
	} cases[] = { { 99900, false }, { 99901, true } };
	for (const auto &c : cases) {
		int irq = new_line(handle_simple_irq);
		KASSERT_GT(t, irq, 0);
		int cookie;
		KASSERT_EQ(t, request_irq((unsigned int)irq, mostly_unclaimed, 0, "stuck", &cookie), 0);
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		unclaimed_budget = c.unclaimed;
		unsigned long flags;
		local_irq_save(flags);
		irq_enter();
		for (int i = 0; i < 100000; i++)
			generic_handle_irq((unsigned int)irq);
		irq_exit();
		local_irq_restore(flags);
		KEXPECT_EQ(t, (bool)(desc->istate & IRQS_SPURIOUS_DISABLED), c.disabled);
		KEXPECT_EQ(t, irqd_irq_disabled(&desc->irq_data), c.disabled);
		KEXPECT_EQ(t, desc->irqs_unhandled, 0u);
		free_irq((unsigned int)irq, &cookie);
		drop_line(irq);
	}
}

static int thread_runs;
static bool thread_saw_masked;
static unsigned int thread_irq;
static irqreturn_t oneshot_thread(int irq, void *)
{
	thread_runs++;
	thread_saw_masked = irqd_irq_masked(irq_get_irq_data((unsigned int)irq));
	return IRQ_HANDLED;
}

static void oneshot_line_masked_until_thread_ran(struct ktest *t)
{
	int irq = new_line(handle_fasteoi_irq);
	KASSERT_GT(t, irq, 0);
	thread_irq = (unsigned int)irq;
	int cookie;
	/* A thread without primary handler needs one-shot on an ordinary chip. */
	KEXPECT_EQ(t, request_threaded_irq((unsigned int)irq, nullptr, oneshot_thread, 0, "t", &cookie), -EINVAL);
	KASSERT_EQ(t, request_threaded_irq((unsigned int)irq, nullptr, oneshot_thread, IRQF_ONESHOT, "t", &cookie), 0);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_EQ(t, desc->action->thread_mask, 1ul);
	thread_runs = 0;
	log_reset();
	fire((unsigned int)irq);
	synchronize_irq((unsigned int)irq);
	KEXPECT_EQ(t, thread_runs, 1);
	KEXPECT_TRUE(t, thread_saw_masked);
	KEXPECT_FALSE(t, irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(t, desc->threads_oneshot, 0ul);
	/* Masked before the primary handler, EOI at once, unmasked when the thread is done. */
	KEXPECT_STREQ(t, chip_log, "MEU");
	free_irq((unsigned int)irq, &cookie);
	drop_line(irq);
}

static void oneshot_masks_count_up(struct ktest *t)
{
	int irq = new_line(handle_fasteoi_irq);
	KASSERT_GT(t, irq, 0);
	int cookies[3];
	for (int i = 0; i < 3; i++)
		KASSERT_EQ(t, request_threaded_irq((unsigned int)irq, nullptr, oneshot_thread,
						   IRQF_ONESHOT | IRQF_SHARED, "t", &cookies[i]), 0);
	unsigned long masks = 0;
	unsigned long expect[3] = { 1, 2, 4 };
	int i = 0;
	for (struct irqaction *a = irq_to_desc((unsigned int)irq)->action; a; a = a->next, i++) {
		KEXPECT_EQ(t, a->thread_mask, expect[i]);
		masks |= a->thread_mask;
	}
	KEXPECT_EQ(t, masks, 7ul);
	for (int j = 0; j < 3; j++)
		free_irq((unsigned int)irq, &cookies[j]);
	drop_line(irq);
}

static void trigger_type_recorded(struct ktest *t)
{
	int irq = new_line(handle_level_irq);
	KASSERT_GT(t, irq, 0);
	test_chip.flags = IRQCHIP_SET_TYPE_MASKED;
	set_type_result = 0;
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	/* Enabled and unmasked: the type is programmed with the line masked around it. */
	irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	KEXPECT_EQ(t, irq_set_irq_type((unsigned int)irq, IRQ_TYPE_LEVEL_LOW), 0);
	KEXPECT_STREQ(t, chip_log, "MTU");
	KEXPECT_EQ(t, irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_LOW);
	KEXPECT_TRUE(t, irqd_is_level_type(&desc->irq_data));
	KEXPECT_TRUE(t, desc->status_use_accessors & IRQ_LEVEL);
	/* A rejected type is reported and leaves the recorded one. */
	set_type_result = -EINVAL;
	KEXPECT_EQ(t, irq_set_irq_type((unsigned int)irq, IRQ_TYPE_EDGE_RISING), -EINVAL);
	KEXPECT_EQ(t, irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_LOW);
	set_type_result = 0;
	test_chip.flags = 0;
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	drop_line(irq);
}

static void descriptor_numbers(struct ktest *t)
{
	KEXPECT_EQ(t, irq_alloc_descs(-1, 64, 0, NUMA_NO_NODE), -EINVAL);
	int irq = irq_alloc_descs(-1, 64, 2, NUMA_NO_NODE);
	KASSERT_GT(t, irq, 0);
	/* A wanted number that is taken: -EEXIST, nothing allocated. */
	KEXPECT_EQ(t, irq_alloc_descs(irq + 1, irq + 1, 1, NUMA_NO_NODE), -EEXIST);
	KEXPECT_EQ(t, irq_alloc_descs(irq, irq + 1, 1, NUMA_NO_NODE), -EINVAL);
	KEXPECT_EQ(t, irq_get_next_irq((unsigned int)irq + 1), (unsigned int)irq + 1);
	/* A new line is disabled, masked, has no chip and the bad-interrupt flow handler. */
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_TRUE(t, desc->irq_data.chip == &no_irq_chip);
	KEXPECT_TRUE(t, desc->handle_irq == handle_bad_irq);
	KEXPECT_EQ(t, desc->depth, 1u);
	KEXPECT_TRUE(t, irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data));
	/* A line without chip refuses requests. */
	int cookie;
	KEXPECT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "nochip", &cookie), -ENOSYS);
	/* A count that would wrap past the bound frees nothing. */
	irq_free_descs((unsigned int)irq, ~0u);
	KEXPECT_TRUE(t, irq_to_desc((unsigned int)irq) != nullptr);
	irq_free_descs((unsigned int)irq, 2);
	KEXPECT_TRUE(t, irq_to_desc((unsigned int)irq) == nullptr);
	KEXPECT_EQ(t, generic_handle_irq((unsigned int)irq), -EINVAL);
}

static void modify_status_keeps_other_bits(struct ktest *t)
{
	int irq = new_line(handle_level_irq);
	KASSERT_GT(t, irq, 0);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	irq_modify_status((unsigned int)irq, 0, 0x00100000 | 0x10 | IRQ_NO_BALANCING | IRQ_LEVEL);
	KEXPECT_EQ(t, desc->status_use_accessors & 0x001000F0u, 0u);
	KEXPECT_TRUE(t, irqd_test(&desc->irq_data, IRQD_NO_BALANCING) && irqd_test(&desc->irq_data, IRQD_LEVEL));
	irq_modify_status((unsigned int)irq, IRQ_NO_BALANCING | IRQ_LEVEL, 0);
	KEXPECT_FALSE(t, irqd_test(&desc->irq_data, IRQD_NO_BALANCING) || irqd_test(&desc->irq_data, IRQD_LEVEL));
	drop_line(irq);
}

static void percpu_requests(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/request.cpp", 1);
	int irq = new_line(handle_percpu_devid_irq);
	KASSERT_GT(t, irq, 0);
	static DEFINE_PER_CPU(int, pcpu_cookie);
	/* An ordinary line refuses a per-CPU request; a per-CPU line refuses an ordinary one. */
	KEXPECT_EQ(t, request_percpu_irq((unsigned int)irq, count_handler, "pc", &pcpu_cookie), -EINVAL);
	KASSERT_EQ(t, irq_set_percpu_devid((unsigned int)irq), 0);
	KEXPECT_EQ(t, irq_set_percpu_devid((unsigned int)irq), -EINVAL);
	KEXPECT_EQ(t, __request_percpu_irq((unsigned int)irq, count_handler, IRQF_SHARED, "pc", &pcpu_cookie),
		   -EINVAL);
	KASSERT_EQ(t, __request_percpu_irq((unsigned int)irq, count_handler, IRQF_TIMER, "pc", &pcpu_cookie), 0);
	KEXPECT_FALSE(t, irq_percpu_is_enabled((unsigned int)irq));
	enable_percpu_irq((unsigned int)irq, 0);
	KEXPECT_TRUE(t, irq_percpu_is_enabled((unsigned int)irq));
	/* Still enabled here: the free is refused with a warning. */
	free_percpu_irq((unsigned int)irq, &pcpu_cookie);
	KEXPECT_TRUE(t, irq_to_desc((unsigned int)irq)->action != nullptr);
	disable_percpu_irq((unsigned int)irq);
	free_percpu_irq((unsigned int)irq, &pcpu_cookie);
	KEXPECT_TRUE(t, irq_to_desc((unsigned int)irq)->action == nullptr);
	drop_line(irq);
}

static void do_irq_dispatches_by_vector(struct ktest *t)
{
	int irq = new_line(handle_simple_irq);
	KASSERT_GT(t, irq, 0);
	struct counter a = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "vec", &a), 0);
	const unsigned int vector = 0xe0;
	struct irq_desc **slot = &(*this_cpu_ptr(&vector_irq))[vector];
	struct irq_desc *saved = *slot;
	*slot = irq_to_desc((unsigned int)irq);
	struct pt_regs regs = {};
	regs.orig_ax = ~(unsigned long)vector;
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT_EQ(t, do_IRQ(&regs), 1u);
	local_irq_restore(flags);
	*slot = saved;
	KEXPECT_EQ(t, a.calls, 1);
	free_irq((unsigned int)irq, &a);
	drop_line(irq);
}


/* --- affinity, wake-up and suspend -------------------------------------------------------- */

static int affinity_result;
static int affinity_calls;
static int aff_set(struct irq_data *d, const struct cpumask *dest, bool)
{
	affinity_calls++;
	if (affinity_result >= 0)
		irq_data_update_effective_affinity(d, dest);
	return affinity_result;
}

static struct irq_chip aff_chip = {
	.name = "affchip",
	.irq_mask = tc_mask,
	.irq_unmask = tc_unmask,
	.irq_eoi = tc_eoi,
	.irq_set_affinity = aff_set,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

static void affinity_applied_or_deferred(struct ktest *t)
{
	int irq = irq_alloc_descs(-1, 64, 1, NUMA_NO_NODE);
	KASSERT_GT(t, irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &aff_chip, handle_fasteoi_irq);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	struct irq_data *d = &desc->irq_data;
	const struct cpumask *one = cpu_online_mask;
	KEXPECT_TRUE(t, irq_can_set_affinity((unsigned int)irq));

	/* Cannot move in process context: only recorded, applied at the next occurrence. */
	affinity_result = IRQ_SET_MASK_OK;
	affinity_calls = 0;
	KEXPECT_EQ(t, irq_set_affinity((unsigned int)irq, one), 0);
	KEXPECT_EQ(t, affinity_calls, 0);
	KEXPECT_TRUE(t, irqd_is_setaffinity_pending(d));
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_move_masked_irq(d);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	KEXPECT_EQ(t, affinity_calls, 1);
	KEXPECT_FALSE(t, irqd_is_setaffinity_pending(d));
	KEXPECT_TRUE(t, cpumask_equal(irq_data_get_affinity_mask(d), one));

	/* Movable now: applied at once; a busy chip defers unless forced. */
	irq_set_status_flags((unsigned int)irq, IRQ_MOVE_PCNTXT);
	KEXPECT_EQ(t, irq_set_affinity((unsigned int)irq, one), 0);
	KEXPECT_EQ(t, affinity_calls, 2);
	affinity_result = -EBUSY;
	KEXPECT_EQ(t, irq_set_affinity((unsigned int)irq, one), 0);
	KEXPECT_TRUE(t, irqd_is_setaffinity_pending(d));
	irqd_clear(d, IRQD_SETAFFINITY_PENDING);
	KEXPECT_EQ(t, irq_force_affinity((unsigned int)irq, one), -EBUSY);
	KEXPECT_FALSE(t, irqd_is_setaffinity_pending(d));
	affinity_result = IRQ_SET_MASK_OK;

	/* User space may not move a line whose affinity the kernel manages. */
	KEXPECT_TRUE(t, irq_can_set_affinity_usr((unsigned int)irq));
	irqd_set(d, IRQD_AFFINITY_MANAGED);
	KEXPECT_FALSE(t, irq_can_set_affinity_usr((unsigned int)irq));
	irqd_clear(d, IRQD_AFFINITY_MANAGED);
	irq_clear_status_flags((unsigned int)irq, IRQ_MOVE_PCNTXT);
	drop_line(irq);
}

static void wake_depth_counts(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/manage.cpp", 1);
	int irq = irq_alloc_descs(-1, 64, 1, NUMA_NO_NODE);
	KASSERT_GT(t, irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &test_chip, handle_level_irq);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	/* A chip without a wake-up operation cannot wake. */
	KEXPECT_EQ(t, enable_irq_wake((unsigned int)irq), -ENXIO);
	KEXPECT_FALSE(t, irqd_is_wakeup_set(d));
	irq_set_chip((unsigned int)irq, &aff_chip);
	KEXPECT_EQ(t, enable_irq_wake((unsigned int)irq), 0);
	KEXPECT_EQ(t, enable_irq_wake((unsigned int)irq), 0);
	KEXPECT_EQ(t, disable_irq_wake((unsigned int)irq), 0);
	KEXPECT_TRUE(t, irqd_is_wakeup_set(d));
	KEXPECT_EQ(t, disable_irq_wake((unsigned int)irq), 0);
	KEXPECT_FALSE(t, irqd_is_wakeup_set(d));
	/* Unbalanced: a warning, still 0. */
	KEXPECT_EQ(t, disable_irq_wake((unsigned int)irq), 0);
	KEXPECT_EQ(t, irq_to_desc((unsigned int)irq)->wake_depth, 0u);
	drop_line(irq);
}

static void suspend_arms_wakeup_lines(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/manage.cpp", 1);
	int plain = new_line(handle_fasteoi_irq);
	int waker = irq_alloc_descs(-1, 64, 1, NUMA_NO_NODE);
	KASSERT_GT(t, plain, 0);
	KASSERT_GT(t, waker, 0);
	irq_set_chip_and_handler((unsigned int)waker, &aff_chip, handle_fasteoi_irq);
	struct counter a = { 0, IRQ_HANDLED }, b = { 0, IRQ_HANDLED };
	KASSERT_EQ(t, request_irq((unsigned int)plain, count_handler, 0, "plain", &a), 0);
	KASSERT_EQ(t, request_irq((unsigned int)waker, count_handler, 0, "waker", &b), 0);
	KASSERT_EQ(t, enable_irq_wake((unsigned int)waker), 0);
	struct irq_desc *pd = irq_to_desc((unsigned int)plain), *wd = irq_to_desc((unsigned int)waker);

	suspend_device_irqs();
	KEXPECT_TRUE(t, pd->istate & IRQS_SUSPENDED);
	KEXPECT_EQ(t, pd->depth, 1u);
	KEXPECT_FALSE(t, irqd_irq_disabled(&wd->irq_data));
	KEXPECT_TRUE(t, irqd_is_wakeup_armed(&wd->irq_data));
	/* The armed line's first occurrence ends its arming: disabled, suspended, pending. */
	fire((unsigned int)waker);
	KEXPECT_EQ(t, b.calls, 0);
	KEXPECT_FALSE(t, irqd_is_wakeup_armed(&wd->irq_data));
	KEXPECT_TRUE(t, (wd->istate & (IRQS_SUSPENDED | IRQS_PENDING)) == (IRQS_SUSPENDED | IRQS_PENDING));
	/* enable_irq cannot bring a suspended line back. */
	enable_irq((unsigned int)plain);
	KEXPECT_EQ(t, pd->depth, 1u);

	resume_device_irqs();
	KEXPECT_EQ(t, pd->depth, 0u);
	KEXPECT_EQ(t, wd->depth, 0u);
	KEXPECT_FALSE(t, (pd->istate | wd->istate) & IRQS_SUSPENDED);
	fire((unsigned int)plain);
	fire((unsigned int)waker);
	KEXPECT_EQ(t, a.calls, 1);
	KEXPECT_EQ(t, b.calls, 1);

	KEXPECT_EQ(t, disable_irq_wake((unsigned int)waker), 0);
	free_irq((unsigned int)plain, &a);
	free_irq((unsigned int)waker, &b);
	drop_line(plain);
	drop_line(waker);
}


static irqreturn_t nested_thread(int, void *)
{
	return IRQ_HANDLED;
}

static void nmi_and_nested_requests(struct ktest *t)
{
	int irq = new_line(handle_fasteoi_irq);
	KASSERT_GT(t, irq, 0);
	int cookie;
	/* NMIs: never shared, always per-CPU flagged, never on a line that starts by itself. */
	KEXPECT_EQ(t, request_nmi((unsigned int)irq, count_handler, IRQF_PERCPU | IRQF_SHARED, "n", &cookie), -EINVAL);
	KEXPECT_EQ(t, request_nmi((unsigned int)irq, count_handler, 0, "n", &cookie), -EINVAL);
	KEXPECT_EQ(t, request_nmi((unsigned int)irq, count_handler, IRQF_PERCPU, "n", &cookie), -EINVAL);
	/* A chip that cannot deliver NMIs is refused even on a NOAUTOEN line. */
	irq_set_status_flags((unsigned int)irq, IRQ_NOAUTOEN);
	KEXPECT_EQ(t, request_nmi((unsigned int)irq, count_handler, IRQF_PERCPU, "n", &cookie), -EINVAL);
	irq_clear_status_flags((unsigned int)irq, IRQ_NOAUTOEN);

	/* A nested-threaded line runs the handler in its parent's thread. */
	irq_set_nested_thread((unsigned int)irq, true);
	KEXPECT_EQ(t, request_any_context_irq((unsigned int)irq, nested_thread, 0, "nested", &cookie), (int)IRQC_IS_NESTED);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_TRUE(t, desc->action->thread_fn == nested_thread);
	KEXPECT_TRUE(t, desc->action->thread == nullptr);
	handle_nested_irq((unsigned int)irq);
	KEXPECT_EQ(t, kstat_irqs((unsigned int)irq), 1u);
	free_irq((unsigned int)irq, &cookie);
	irq_set_nested_thread((unsigned int)irq, false);
	KEXPECT_EQ(t, request_any_context_irq((unsigned int)irq, count_handler, 0, "hard", &cookie), (int)IRQC_IS_HARDIRQ);
	free_irq((unsigned int)irq, &cookie);
	drop_line(irq);
}

KTEST_SUITE(irq_core, KTEST_CASE(shared_line_reaches_both_handlers), KTEST_CASE(sharing_mismatches_refused),
	    KTEST_CASE(flow_handlers_drive_chip_in_order),
	    KTEST_CASE(disabled_lines_are_masked_on_fire_and_resent), KTEST_CASE(disable_depth_nests),
	    KTEST_CASE(noautoen_line_starts_on_first_enable), KTEST_CASE(spurious_line_disabled_after_window),
	    KTEST_CASE(oneshot_line_masked_until_thread_ran), KTEST_CASE(oneshot_masks_count_up),
	    KTEST_CASE(trigger_type_recorded), KTEST_CASE(descriptor_numbers),
	    KTEST_CASE(modify_status_keeps_other_bits), KTEST_CASE(percpu_requests),
	    KTEST_CASE(do_irq_dispatches_by_vector),
	    KTEST_CASE(affinity_applied_or_deferred), KTEST_CASE(wake_depth_counts),
	    KTEST_CASE(suspend_arms_wakeup_lines), KTEST_CASE(nmi_and_nested_requests));
