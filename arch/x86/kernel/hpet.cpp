/*
 * The HPET: validation of the register block, its main counter as a clock source, channel 0
 * as the global tick device in legacy-replacement mode, channel reservation, the CMOS RTC
 * interrupt emulation on channel 1, and the restore of the firmware's set-up at shutdown.
 */
#define pr_fmt(fmt) "hpet: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/delay.h>
#include <quarn/spinlock.h>
#include <quarn/ratelimit.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/mc146818rtc.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/irq.h>
#include <quarn/interrupt.h>
#include <quarn/msi.h>
#include <asm/hpet.h>
#include <quarn/hpet.h>
#include <asm/time.h>
#include <quarn/io.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/cpu.h>
#include <quarn/preempt.h>
#include <asm/irqflags.h>

enum hpet_mode {
	HPET_MODE_UNUSED = 0,
	HPET_MODE_LEGACY = 1,
	HPET_MODE_CLOCKEVT = 2,
	HPET_MODE_DEVICE = 3,
};

struct hpet_channel {
	struct clock_event_device evt; /* first: a channel is found from its device */
	unsigned int num;
	unsigned int cpu;
	unsigned int irq;
	unsigned int in_use;
	enum hpet_mode mode;
	unsigned int boot_cfg;
	char name[10];
};

struct hpet_base {
	unsigned int nr_channels;
	unsigned int nr_clockevents;
	unsigned int boot_cfg;
	struct hpet_channel *channels;
};

u64 hpet_address;
u8 hpet_blockid;
bool boot_hpet_disable;
bool hpet_force_user;
static bool hpet_verbose;
bool hpet_msi_disable;
u64 hpet_freq;
static void __iomem *hpet_virt_address;
static struct hpet_base hpet_base;
static bool hpet_legacy_int_enabled;
static struct clock_event_device *hpet_legacy_evt;

static inline struct hpet_channel *clockevent_to_channel(struct clock_event_device *evt)
{
	return container_of(evt, struct hpet_channel, evt);
}

u32 hpet_readl(unsigned int offset)
{
	return readl((u8 __iomem *)hpet_virt_address + offset);
}

static inline void hpet_writel(u32 d, unsigned int offset)
{
	writel(d, (u8 __iomem *)hpet_virt_address + offset);
}

static inline bool is_hpet_capable(void)
{
	return !boot_hpet_disable && hpet_address;
}

int is_hpet_enabled(void)
{
	return is_hpet_capable() && hpet_legacy_int_enabled;
}

/* ---- options ---- */

static int __init hpet_setup(char *str)
{
	while (str && *str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = true;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *str)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);

/* ---- register dump ---- */

static void _hpet_print_config(const char *function, int line)
{
	u32 i, id, period, cfg, status, channels, l, h;

	pr_info("%s(%d):\n", function, line);
	id = hpet_readl(HPET_ID);
	period = hpet_readl(HPET_PERIOD);
	pr_info("ID: 0x%x, PERIOD: 0x%x\n", id, period);
	cfg = hpet_readl(HPET_CFG);
	status = hpet_readl(HPET_STATUS);
	pr_info("CFG: 0x%x, STATUS: 0x%x\n", cfg, status);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	pr_info("COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);

	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	for (i = 0; i < channels; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		pr_info("T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		pr_info("T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		pr_info("T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

#define hpet_print_config()                                          \
	do {                                                         \
		if (hpet_verbose)                                    \
			_hpet_print_config(__func__, __LINE__);      \
	} while (0)

/* ---- counter ---- */

static void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);
	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

__weak void force_hpet_resume(void)
{
}

static void hpet_resume_counter(struct clocksource *cs)
{
	force_hpet_resume();
	hpet_restart_counter();
}

/*
 * Reader sharing: one 64-bit word holds a lock (low half) and the last value read (high half),
 * so that many CPUs reading at once share one slow register read.
 */
union hpet_lock {
	struct {
		u32 lock;
		u32 value;
	};
	u64 lockval;
};
static union hpet_lock hpet_rd __aligned(8);

static u64 read_hpet(struct clocksource *cs)
{
	union hpet_lock old, neww;

	if (in_nmi())
		return (u64)hpet_readl(HPET_COUNTER);

	old.lockval = __atomic_load_n(&hpet_rd.lockval, __ATOMIC_ACQUIRE);
	if (old.lock == 0) {
		unsigned long flags;
		local_irq_save(flags);
		u32 expected = 0;
		if (__atomic_compare_exchange_n(&hpet_rd.lock, &expected, 1u, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			u32 v = hpet_readl(HPET_COUNTER);
			__atomic_store_n(&hpet_rd.value, v, __ATOMIC_RELAXED);
			__atomic_store_n(&hpet_rd.lock, 0u, __ATOMIC_RELEASE);
			local_irq_restore(flags);
			return (u64)v;
		}
		local_irq_restore(flags);
	}

	/* Someone else reads the register: wait for its value (or for the lock to free up). */
	do {
		cpu_relax();
		neww.lockval = __atomic_load_n(&hpet_rd.lockval, __ATOMIC_ACQUIRE);
	} while (neww.value == old.value && neww.lock);
	return (u64)neww.value;
}

static struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = 0xffffffffULL,
	.name = "hpet",
	.rating = 250,
	.flags = CS_CONTINUOUS,
	.resume = hpet_resume_counter,
};

/* ---- clock-event operations ---- */

static int hpet_clkevt_set_state_periodic(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg, cmp, now;
	u64 delta;

	hpet_stop_counter();
	/* One tick at 250 Hz in counter ticks. */
	delta = ((u64)(1000000000ULL / 250)) * evt->mult;
	delta >>= evt->shift;
	now = hpet_readl(HPET_COUNTER);
	cmp = now + (unsigned int)delta;
	cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	hpet_writel(cmp, HPET_Tn_CMP(channel));
	udelay(1);
	/* Some chipsets need the period written a second time. */
	hpet_writel((unsigned int)delta, HPET_Tn_CMP(channel));
	hpet_start_counter();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static void hpet_enable_legacy_int(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);
	cfg |= HPET_CFG_LEGACY;
	hpet_writel(cfg, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

static int hpet_clkevt_legacy_resume(struct clock_event_device *evt)
{
	hpet_enable_legacy_int();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	u32 cnt;
	s32 res;

	cnt = hpet_readl(HPET_COUNTER);
	cnt += (u32)delta;
	hpet_writel(cnt, HPET_Tn_CMP(channel));

	/*
	 * The comparator fires only on equality, and some chipsets apply the write late: when the
	 * counter is already (nearly) past it, report the event as missed so that the core retries.
	 */
	res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

static void hpet_init_clockevent(struct hpet_channel *hc, unsigned int rating)
{
	struct clock_event_device *evt = &hc->evt;

	evt->rating = (int)rating;
	evt->irq = (int)hc->irq;
	evt->name = hc->name;
	evt->cpumask = cpumask_of(hc->cpu);
	evt->set_state_oneshot = hpet_clkevt_set_state_oneshot;
	evt->set_next_event = hpet_clkevt_set_next_event;
	evt->set_state_shutdown = hpet_clkevt_set_state_shutdown;

	evt->features = CED_CAN_ONESHOT;
	if (hc->boot_cfg & HPET_TN_PERIODIC_CAP) {
		evt->features |= CED_CAN_PERIODIC;
		evt->set_state_periodic = hpet_clkevt_set_state_periodic;
	}
}

static void __init hpet_legacy_clockevent_register(struct hpet_channel *hc)
{
	/* Channel 0 in legacy mode drives IRQ 0 on the boot CPU. */
	hc->cpu = (unsigned int)cpumask_first(cpu_online_mask);
	strscpy(hc->name, "hpet", sizeof(hc->name));
	hpet_init_clockevent(hc, 50);

	hc->evt.tick_resume = hpet_clkevt_legacy_resume;
	/* Periodic is offered on channel 0 whatever its capability bit says. */
	hc->evt.features |= CED_CAN_PERIODIC;
	hc->evt.set_state_periodic = hpet_clkevt_set_state_periodic;

	hpet_enable_legacy_int();
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7FFFFFFF);
	global_clock_event = &hc->evt;
	hpet_legacy_evt = &hc->evt;
	pr_debug("Clockevent registered\n");
}

/* ---- enable ---- */

/* Package C10 (or deeper) stops the HPET on some Intel parts. */
static bool __init hpet_is_pc10_damaged(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	if (!boot_cpu_has(X86_FEATURE_MWAIT) || boot_cpu_data.cpuid_level < 5)
		return false;
	u32 eax, ebx, ecx, edx;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	if ((ecx & 0x3) != 0x3 || !(edx & 0xf0000000U))
		return false;
	u64 pcfg = rdmsrl(0xE2);
	if (!(pcfg & 0x8))
		return false;
	if (hpet_force_user) {
		pr_warn("HPET force enabled via command line, but dysfunctional in PC10.\n");
		return false;
	}
	pr_info("HPET dysfunctional in PC10. Force disabled.\n");
	boot_hpet_disable = true;
	return true;
}

static bool __init hpet_counting(void)
{
	u64 start, now, t1;

	hpet_restart_counter();
	t1 = hpet_readl(HPET_COUNTER);
	start = rdtsc();
	/* 200,000 TSC cycles: about 200 us at 1 GHz, plenty for any HPET to tick. */
	do {
		if (t1 != hpet_readl(HPET_COUNTER))
			return true;
		now = rdtsc();
	} while (now - start < 200000UL);
	return false;
}

int __init hpet_enable(void)
{
	u32 hpet_period, cfg, id, irq;
	unsigned int i, channels;
	struct hpet_channel *hc;

	if (!is_hpet_capable())
		return 0;
	if (hpet_is_pc10_damaged())
		return 0;

	hpet_virt_address = ioremap(hpet_address, HPET_MMAP_SIZE);
	if (!hpet_virt_address)
		return 0;

	/* All ones: nothing answers at that address (or the block is not decoded). */
	for (i = 0; hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++) {
		if (i == 1000) {
			pr_warn("Config register invalid. Disabling HPET\n");
			goto out_nohpet;
		}
	}

	hpet_period = hpet_readl(HPET_PERIOD);
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;
	hpet_freq = 1000000000000000ULL / hpet_period;

	id = hpet_readl(HPET_ID);
	hpet_print_config();

	/* Legacy routing needs the tick channel and the RTC channel. */
	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	if (channels < 2)
		goto out_nohpet;

	hc = (struct hpet_channel *)kcalloc(channels, sizeof(*hc), GFP_KERNEL);
	if (!hc) {
		pr_warn("Disabling HPET.\n");
		goto out_nohpet;
	}
	hpet_base.channels = hc;
	hpet_base.nr_channels = channels;

	cfg = hpet_readl(HPET_CFG);
	hpet_base.boot_cfg = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("Global config: Unknown bits %#x\n", cfg);

	for (i = 0; i < channels; i++, hc++) {
		hc->num = i;
		cfg = hpet_readl(HPET_Tn_CFG(i));
		hc->boot_cfg = cfg;
		irq = (cfg & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
		hc->irq = irq;
		cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(cfg, HPET_Tn_CFG(i));
		cfg &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
			 HPET_TN_ROUTE | HPET_TN_FSB | HPET_TN_FSB_CAP);
		if (cfg)
			pr_warn("Channel #%u config: Unknown bits %#x\n", i, cfg);
	}
	hpet_print_config();

	if (!hpet_counting()) {
		pr_warn("Counter not counting. HPET disabled\n");
		goto out_nohpet;
	}

	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

	if (id & HPET_ID_LEGSUP) {
		hpet_legacy_clockevent_register(&hpet_base.channels[0]);
		hpet_base.channels[0].mode = HPET_MODE_LEGACY;
		hpet_base.channels[1].mode = HPET_MODE_LEGACY;
		return 1;
	}
	return 0;

out_nohpet:
	kfree(hpet_base.channels);
	hpet_base.channels = nullptr;
	hpet_base.nr_channels = 0;
	hpet_virt_address = nullptr;
	hpet_address = 0;
	boot_hpet_disable = true;
	return 0;
}

/* ---- per-CPU channels on MSI interrupts ---- */

static struct irq_domain *hpet_domain;
static DEFINE_PER_CPU(struct hpet_channel *, cpu_hpet_channel);

/* From the HPET MSI domain of the interrupt-controller code; none without it. */
__weak struct irq_domain *hpet_create_irq_domain(int hpet_id)
{
	return nullptr;
}

__weak int hpet_assign_irq(struct irq_domain *domain, struct hpet_channel *hc, int dev_num)
{
	return -ENODEV;
}

void hpet_msi_unmask(struct irq_data *data)
{
	struct hpet_channel *hc = (struct hpet_channel *)irq_data_get_irq_handler_data(data);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hc->num));
	cfg |= HPET_TN_ENABLE | HPET_TN_FSB;
	hpet_writel(cfg, HPET_Tn_CFG(hc->num));
}

void hpet_msi_mask(struct irq_data *data)
{
	struct hpet_channel *hc = (struct hpet_channel *)irq_data_get_irq_handler_data(data);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hc->num));
	cfg &= ~(HPET_TN_ENABLE | HPET_TN_FSB);
	hpet_writel(cfg, HPET_Tn_CFG(hc->num));
}

void hpet_msi_write(struct hpet_channel *hc, struct msi_msg *msg)
{
	hpet_writel(msg->data, HPET_Tn_ROUTE(hc->num));
	hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hc->num) + 4);
}

static int hpet_clkevt_msi_resume(struct clock_event_device *evt)
{
	struct hpet_channel *hc = clockevent_to_channel(evt);
	struct irq_data *data = irq_get_irq_data(hc->irq);
	struct msi_msg msg = {};

	if (!data)
		return 0;
	/* Restore the message the channel lost in suspend. */
	irq_chip_compose_msi_msg(data, &msg);
	hpet_msi_write(hc, &msg);
	hpet_msi_unmask(data);
	return 0;
}

static irqreturn_t hpet_msi_interrupt_handler(int irq, void *data)
{
	struct hpet_channel *hc = (struct hpet_channel *)data;
	struct clock_event_device *evt = &hc->evt;

	if (!evt->event_handler) {
		pr_info("Spurious interrupt HPET channel %d\n", hc->num);
		return IRQ_HANDLED;
	}
	evt->event_handler(evt);
	return IRQ_HANDLED;
}

static struct hpet_channel *hpet_get_unused_clockevent(void)
{
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = hpet_base.channels + i;
		if (hc->mode != HPET_MODE_CLOCKEVT || hc->in_use)
			continue;
		hc->in_use = 1;
		return hc;
	}
	return nullptr;
}

static int hpet_cpuhp_online(unsigned int cpu)
{
	struct hpet_channel *hc = hpet_get_unused_clockevent();

	if (!hc)
		return 0;
	hc->cpu = cpu;
	per_cpu(cpu_hpet_channel, cpu) = hc;

	/* A channel whose interrupt cannot be had is not offered as a device. */
	if (request_irq(hc->irq, hpet_msi_interrupt_handler, IRQF_TIMER | IRQF_NOBALANCING, hc->name, hc)) {
		hc->in_use = 0;
		per_cpu(cpu_hpet_channel, cpu) = nullptr;
		return 0;
	}
	disable_irq(hc->irq);
	irq_set_affinity(hc->irq, cpumask_of(cpu));
	enable_irq(hc->irq);
	pr_debug("%s irq %u for MSI\n", hc->name, hc->irq);

	hpet_init_clockevent(hc, 110);
	hc->evt.tick_resume = hpet_clkevt_msi_resume;
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7FFFFFFF);
	return 0;
}

static int hpet_cpuhp_dead(unsigned int cpu)
{
	struct hpet_channel *hc = per_cpu(cpu_hpet_channel, cpu);

	if (!hc)
		return 0;
	free_irq(hc->irq, hc);
	hc->in_use = 0;
	per_cpu(cpu_hpet_channel, cpu) = nullptr;
	return 0;
}

static void __init hpet_select_clockevents(void)
{
	unsigned int i;

	hpet_base.nr_clockevents = 0;
	/* With "arat" the local timers keep running in deep idle: no per-CPU channels needed. */
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return;

	hpet_print_config();
	hpet_domain = hpet_create_irq_domain(hpet_blockid);
	if (!hpet_domain)
		return;

	for (i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = hpet_base.channels + i;

		if (hc->mode != HPET_MODE_UNUSED || !(hc->boot_cfg & HPET_TN_FSB_CAP))
			continue;
		snprintf(hc->name, sizeof(hc->name), "hpet%d", i);
		int irq = hpet_assign_irq(hpet_domain, hc, hc->num);
		if (irq <= 0)
			continue;
		hc->irq = (unsigned int)irq;
		hc->mode = HPET_MODE_CLOCKEVT;
		if (++hpet_base.nr_clockevents == num_possible_cpus())
			break;
	}
	pr_info("%d channels of %d reserved for per-cpu timers\n", hpet_base.nr_clockevents, hpet_base.nr_channels);
}

/* ---- late start ---- */

__weak u64 force_hpet_address;

/*
 * Hands the block to the HPET character device: the channels the kernel drives (the tick and
 * the RTC emulation, the per-CPU ones) are reserved, the rest can be opened through /dev/hpet.
 */
static void __init hpet_reserve_platform_timers(void)
{
	struct hpet_data hd;
	unsigned int i;

	memset(&hd, 0, sizeof(hd));
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = (unsigned short)hpet_base.nr_channels;

	/* Legacy replacement routes channel 0 to the 8254's input and channel 1 to the RTC's. */
	hd.hd_irq[0] = 2;
	hd.hd_irq[1] = 8;

	for (i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = hpet_base.channels + i;

		if (i >= 2)
			hd.hd_irq[i] = hc->irq;
		if (hc->mode != HPET_MODE_DEVICE)
			hpet_reserve_timer(&hd, (int)i);
	}
	hpet_alloc(&hd);
}

static int __init hpet_late_init(void)
{
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	/* The first free channel goes to the character device. */
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		if (hpet_base.channels[i].mode == HPET_MODE_UNUSED) {
			hpet_base.channels[i].mode = HPET_MODE_DEVICE;
			break;
		}
	}

	hpet_select_clockevents();

	/* The rest is reserved for the character device. */
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++)
		if (hpet_base.channels[i].mode == HPET_MODE_UNUSED)
			hpet_base.channels[i].mode = HPET_MODE_DEVICE;
	hpet_print_config();
	hpet_reserve_platform_timers();

	if (!hpet_base.nr_clockevents)
		return 0;
	/* No CPU hot-plug states yet: the CPUs that are up take their channels now. */
	unsigned int cpu;
	for_each_online_cpu(cpu)
		hpet_cpuhp_online(cpu);
	(void)hpet_cpuhp_dead;
	return 0;
}
fs_initcall(hpet_late_init);

void hpet_disable(void)
{
	if (!is_hpet_capable() || !hpet_virt_address)
		return;

	u32 cfg = hpet_base.boot_cfg & ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++)
		hpet_writel(hpet_base.channels[i].boot_cfg, HPET_Tn_CFG(i));
	if (hpet_base.boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(hpet_base.boot_cfg, HPET_CFG);
}

/* ---- CMOS RTC interrupt emulation on channel 1 ---- */

#define DEFAULT_RTC_INT_FREQ 64
#define DEFAULT_RTC_SHIFT 6
#define RTC_NUM_INTS 1

static unsigned long hpet_rtc_flags;
static int hpet_prev_update_sec;
static struct {
	int tm_sec, tm_min, tm_hour;
} hpet_alarm_time;
static unsigned long hpet_pie_count;
static u32 hpet_t1_cmp;
static u32 hpet_default_delta;
static u32 hpet_pie_delta;
static unsigned long hpet_pie_limit;
static rtc_irq_handler irq_handler;

/* Some chipsets need the comparator ahead by a margin: signed 32-bit distance. */
static inline bool hpet_cnt_ahead(u32 c1, u32 c2)
{
	return (s32)(c2 - c1) < 0;
}

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return;
	irq_handler = nullptr;
	hpet_rtc_flags = 0;
}

static u32 hpet_rtc_delta(void)
{
	if ((hpet_rtc_flags & RTC_PF) && !hpet_pie_limit)
		return hpet_pie_delta;
	return hpet_default_delta;
}

int hpet_rtc_timer_init(void)
{
	if (!is_hpet_enabled())
		return 0;

	if (!hpet_default_delta) {
		struct clock_event_device *evt = hpet_legacy_evt;
		u64 clc = (u64)evt->mult * 1000000000ULL;
		clc >>= evt->shift + DEFAULT_RTC_SHIFT;
		hpet_default_delta = (u32)clc;
	}
	u32 delta = hpet_rtc_delta();

	unsigned long flags;
	local_irq_save(flags);
	u32 cnt = delta + hpet_readl(HPET_COUNTER);
	hpet_writel(cnt, HPET_T1_CMP);
	hpet_t1_cmp = cnt;
	u32 cfg = hpet_readl(HPET_T1_CFG);
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_T1_CFG);
	local_irq_restore(flags);
	return 1;
}

static void hpet_disable_rtc_channel(void)
{
	u32 cfg = hpet_readl(HPET_T1_CFG);
	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_T1_CFG);
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	unsigned long oldbits = hpet_rtc_flags;

	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UF) && !(oldbits & RTC_UF))
		hpet_prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_init();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_alarm_time.tm_hour = hrs;
	hpet_alarm_time.tm_min = min;
	hpet_alarm_time.tm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled() || !freq)
		return 0;

	if (freq <= DEFAULT_RTC_INT_FREQ) {
		hpet_pie_limit = DEFAULT_RTC_INT_FREQ / freq;
	} else {
		struct clock_event_device *evt = hpet_legacy_evt;
		u64 clc = (u64)evt->mult * 1000000000ULL;
		clc /= freq;
		clc >>= evt->shift;
		hpet_pie_delta = (u32)clc;
		hpet_pie_limit = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq(void)
{
	return is_hpet_enabled();
}

static void hpet_rtc_timer_reinit(void)
{
	unsigned int delta;
	int lost_ints = -1;

	if (unlikely(!hpet_rtc_flags))
		hpet_disable_rtc_channel();

	delta = hpet_rtc_delta();
	/* Advance past the counter; every step skipped is a lost interrupt. */
	do {
		hpet_t1_cmp += delta;
		hpet_writel(hpet_t1_cmp, HPET_T1_CMP);
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));

	if (lost_ints) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (hpet_rtc_flags & RTC_PF)
			hpet_pie_count += (unsigned long)lost_ints;
		if (__ratelimit(&rs))
			pr_warn("Lost %d RTC interrupts\n", lost_ints);
	}
}

/* Reads the CMOS time of day (seconds, minutes, hours), BCD-decoded. */
static void hpet_read_cmos_hms(int *sec, int *min, int *hour)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	while (rtc_cmos_read(RTC_REG_A) & RTC_UIP)
		cpu_relax();
	u8 s = rtc_cmos_read(RTC_SECONDS), m = rtc_cmos_read(RTC_MINUTES), h = rtc_cmos_read(RTC_HOURS);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*sec = (s & 0xf) + (s >> 4) * 10;
	*min = (m & 0xf) + (m >> 4) * 10;
	*hour = (h & 0xf) + (h >> 4) * 10;
}

irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id)
{
	unsigned long rtc_int_flag = 0;
	int sec = 0, min = 0, hour = 0;

	hpet_rtc_timer_reinit();

	if (hpet_rtc_flags & (RTC_UF | RTC_AF))
		hpet_read_cmos_hms(&sec, &min, &hour);

	if (hpet_rtc_flags & RTC_UF) {
		if (sec != hpet_prev_update_sec) {
			if (hpet_prev_update_sec >= 0)
				rtc_int_flag = RTC_UF;
			hpet_prev_update_sec = sec;
		}
	}
	if (hpet_rtc_flags & RTC_PF) {
		hpet_pie_count++;
		if (hpet_pie_count >= hpet_pie_limit) {
			rtc_int_flag |= RTC_PF;
			hpet_pie_count = 0;
		}
	}
	if (hpet_rtc_flags & RTC_AF) {
		if (sec == hpet_alarm_time.tm_sec && min == hpet_alarm_time.tm_min &&
		    hour == hpet_alarm_time.tm_hour)
			rtc_int_flag |= RTC_AF;
	}
	if (rtc_int_flag) {
		rtc_int_flag |= (RTC_IRQF | (RTC_NUM_INTS << 8));
		if (irq_handler)
			irq_handler((int)rtc_int_flag, dev_id);
	}
	return IRQ_HANDLED;
}
