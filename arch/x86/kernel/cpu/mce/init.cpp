/* Machine-check CPU set-up, bank polling, the polling interval and the boot options. */
#include "internal.h"
#include <asm/mce.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/text-patching.h>
#include <quarn/ctype.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kstrtox.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/cpu.h>
#include <quarn/cpuhotplug.h>
#include <quarn/cpumask.h>
#include <quarn/irq_work.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <quarn/smp.h>
#include <asm/thermal.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt


constexpr unsigned long MCE_HZ = 250; /* timer ticks per second */

unsigned long check_interval = 300; /* seconds */

DEFINE_PER_CPU(unsigned long, mce_next_interval); /* ticks; guarded by running on its CPU */
DEFINE_PER_CPU(struct timer_list, mce_timer);
DEFINE_PER_CPU(unsigned int, mce_poll_count);

bool mce_available(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return false;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

/*
 * Reads the bank layout from a global capability value: every bank starts enabled with all
 * error types reported. At most MAX_NR_BANKS are used.
 */
void mce_cap_init(u64 cap, struct mce_bank *banks, unsigned int *num_banks)
{
	unsigned int b = (unsigned int)(cap & MCG_BANKCNT_MASK);

	if (b > MAX_NR_BANKS) {
		pr_warn("CPU%d: Using only %u machine check banks out of %u\n", smp_processor_id(),
			MAX_NR_BANKS, b);
		b = MAX_NR_BANKS;
	}
	*num_banks = b;
	for (unsigned int i = 0; i < b; i++) {
		banks[i].ctl = ~0ULL;
		banks[i].init = true;
	}
	if ((cap & MCG_EXT_P) && mcg_ext_cnt(cap) >= 9)
		mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
	if (cap & MCG_SER_P)
		mca_cfg.ser = 1;
}

static void __mcheck_cpu_cap_init(void)
{
	mce_cap_init(mce_rdmsrl(MSR_IA32_MCG_CAP), *this_cpu_ptr(&mce_banks_array),
		     this_cpu_ptr(&mce_num_banks));
}

/* Returns -EOPNOTSUPP when machine checks are to stay off on this vendor. */
static int __mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);
	unsigned int nbanks = this_cpu_read(mce_num_banks);

	if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
		pr_info("unknown CPU type - not enabling MCE support\n");
		return -EOPNOTSUPP;
	}

	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 0xf && nbanks > 4)
			banks[4].ctl &= ~BIT_ULL(10); /* GART table walk errors are noise */
		if (c->x86 <= 0x10 && mca_cfg.bootlog < 0)
			mca_cfg.bootlog = 0;
		if (c->x86 == 6 && nbanks > 0)
			banks[0].ctl = 0;
		if (c->x86 == 0x15 && c->x86_model <= 0xf)
			mce_flags.overflow_recov = 1;
	}

	if (c->x86_vendor == X86_VENDOR_INTEL) {
		if (c->x86 == 6 && c->x86_model < 0x1a && nbanks > 0)
			banks[0].init = false;
		if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && mca_cfg.monarch_timeout < 0)
			mca_cfg.monarch_timeout = 1000000;
		if (c->x86 == 6 && c->x86_model <= 13 && mca_cfg.bootlog < 0)
			mca_cfg.bootlog = 0;
		if (c->x86 == 6 && c->x86_model == 45)
			quirk_no_way_out = quirk_sandybridge_ifu;
	}

	if (c->x86_vendor == X86_VENDOR_CENTAUR) {
		if (((c->x86 == 6 && c->x86_model == 0xf && c->x86_stepping >= 0xe) || c->x86 > 6) &&
		    mca_cfg.monarch_timeout < 0)
			mca_cfg.monarch_timeout = 1000000;
	}

	if (mca_cfg.monarch_timeout < 0)
		mca_cfg.monarch_timeout = 0;
	if (mca_cfg.bootlog != 0)
		mca_cfg.panic_timeout = 30;
	return 0;
}

static void __mcheck_cpu_init_early(struct cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_AMD && c->x86_vendor != X86_VENDOR_HYGON)
		return;
	mce_flags.overflow_recov = mce_flags.overflow_recov || cpu_has(c, X86_FEATURE_OVERFLOW_RECOV);
	mce_flags.succor = cpu_has(c, X86_FEATURE_SUCCOR);
	mce_flags.smca = cpu_has(c, X86_FEATURE_SMCA);
	if (mce_flags.smca) {
		msr_ops.ctl = smca_ctl_reg;
		msr_ops.status = smca_status_reg;
		msr_ops.addr = smca_addr_reg;
		msr_ops.misc = smca_misc_reg;
	}
}

static void __mcheck_cpu_init_generic(void)
{
	int flags = MCP_UC;

	if (!mca_cfg.bootlog)
		flags |= MCP_DONTLOG;
	/* Report whatever the banks held when we took over. */
	(void)machine_check_poll(flags, *this_cpu_ptr(&mce_poll_banks));
	cr4_set_bits(X86_CR4_MCE);
	if (mce_rdmsrl(MSR_IA32_MCG_CAP) & MCG_CTL_P)
		mce_wrmsrl(MSR_IA32_MCG_CTL, ~0ULL);
}

static void __mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_INTEL:
		mce_intel_feature_init(c);
		mce_adjust_timer = cmci_intel_adjust_timer;
		break;
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		mce_amd_feature_init(c);
		break;
	default:
		break;
	}
}

static void __mcheck_cpu_init_clear_banks(void)
{
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);

	for (unsigned int i = 0; i < this_cpu_read(mce_num_banks); i++) {
		if (!banks[i].init)
			continue;
		mce_wrmsrl(msr_ops.ctl((int)i), banks[i].ctl);
		mce_wrmsrl(msr_ops.status((int)i), 0);
	}
}

/* A bank whose control register does not keep what we wrote is not usable. */
static void __mcheck_cpu_check_banks(void)
{
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);

	for (unsigned int i = 0; i < this_cpu_read(mce_num_banks); i++) {
		if (!banks[i].init)
			continue;
		if (!mce_rdmsrl(msr_ops.ctl((int)i)))
			banks[i].init = false;
	}
}

static void __mcheck_cpu_init_timer(void)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);

	timer_setup(t, mce_timer_fn, TIMER_PINNED);
}

void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	/* Pentium-class machine checks are a different, older mechanism. */
	if ((c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR) && c->x86 == 5)
		return;
	if (!mce_available(c))
		return;

	__mcheck_cpu_cap_init();
	if (__mcheck_cpu_apply_quirks(c) < 0) {
		mca_cfg.disabled = 1;
		return;
	}
	if (mce_gen_pool_init()) {
		mca_cfg.disabled = 1;
		pr_emerg("Couldn't allocate MCE records pool!\n");
		return;
	}
	machine_check_vector = do_machine_check;

	__mcheck_cpu_init_early(c);
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(c);
	__mcheck_cpu_init_clear_banks();
	__mcheck_cpu_check_banks();
	/* The polling timer is prepared here and started when the CPU goes online. */
	__mcheck_cpu_init_timer();
}

void mcheck_cpu_clear(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled || !mce_available(c))
		return;
	if (c->x86_vendor == X86_VENDOR_INTEL)
		mce_intel_feature_clear(c);
}

bool machine_check_poll(int flags, unsigned long *banks)
{
	struct mce_bank *mbanks = *this_cpu_ptr(&mce_banks_array);
	unsigned int nbanks = this_cpu_read(mce_num_banks);
	bool error_seen = false;
	struct mce m;

	this_cpu_inc(mce_poll_count);
	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (flags & MCP_TIMESTAMP)
		m.tsc = rdtsc();

	for (unsigned int i = 0; i < nbanks; i++) {
		if (!mbanks[i].ctl || !(*banks & BIT(i)))
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = (u8)i;
		m.status = mce_rdmsrl(msr_ops.status((int)i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;

		/* Signalled uncorrected errors belong to the exception handler. */
		if (!(flags & MCP_UC) && (m.status & MCI_STATUS_UC)) {
			if (!mca_cfg.ser)
				continue;
			if ((m.status & MCI_STATUS_EN) &&
			    (m.status & (MCI_STATUS_PCC | MCI_STATUS_S)))
				continue;
		}

		error_seen = true;
		mce_read_aux(&m, (int)i);
		m.severity = (u8)mce_severity(&m, mca_cfg.tolerant, nullptr, false);
		if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce) {
			mce_log(&m);
		} else if (mce_usable_address(&m)) {
			if (!mce_gen_pool_add(&m))
				mce_schedule_work();
		}
		mce_wrmsrl(msr_ops.status((int)i), 0);
	}
	sync_core();
	return error_seen;
}

/*
 * The next polling interval: halved after a round that left records for user space (never
 * below 2 ticks), doubled otherwise up to the configured interval.
 */
unsigned long mce_timer_next_interval(unsigned long iv, bool notified, unsigned long check_iv_ticks)
{
	if (notified)
		return iv / 2 > 2 ? iv / 2 : 2;
	return iv * 2 < check_iv_ticks ? iv * 2 : check_iv_ticks;
}

unsigned long mce_adjust_timer_default(unsigned long interval)
{
	return interval;
}

unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;

/* Arms the timer `interval` ticks from now, rounded to a whole second, unless it is due sooner. */
static void __start_timer(struct timer_list *t, unsigned long interval)
{
	unsigned long when = round_jiffies(jiffies + interval);
	unsigned long flags;

	local_irq_save(flags);
	if (!timer_pending(t) || time_before(when, t->expires))
		(void)mod_timer(t, when);
	local_irq_restore(flags);
}

void mce_timer_fn(struct timer_list *t)
{
	struct timer_list *cpu_t = this_cpu_ptr(&mce_timer);
	unsigned long iv;

	WARN_ON(cpu_t != t);
	iv = __this_cpu_read(mce_next_interval);

	if (mce_available(&cpu_data(smp_processor_id()))) {
		(void)machine_check_poll(0, *this_cpu_ptr(&mce_poll_banks));
		if (mce_intel_cmci_poll()) {
			iv = mce_adjust_timer(iv);
			goto done;
		}
	}
	/* Rounds that found records come faster, quiet ones slower, within 2 ticks..check_interval. */
	iv = mce_timer_next_interval(iv, mce_notify_irq() != 0,
				     round_jiffies_relative(check_interval * MCE_HZ));
done:
	__this_cpu_write(mce_next_interval, iv);
	__start_timer(t, iv);
}

void mce_timer_kick(unsigned long interval)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	unsigned long iv = __this_cpu_read(mce_next_interval);

	__start_timer(t, interval);
	if (interval < iv)
		__this_cpu_write(mce_next_interval, interval);
}

void mce_start_timer(struct timer_list *t)
{
	unsigned long iv = check_interval * MCE_HZ;

	if (mca_cfg.ignore_ce || !iv)
		return;
	this_cpu_write(mce_next_interval, iv);
	__start_timer(t, iv);
}

/* Stops the timer of every online CPU; returns when none of them runs any more. */
void mce_timer_delete_all(void)
{
	int cpu;

	for_each_online_cpu(cpu)
		(void)del_timer_sync(&per_cpu(mce_timer, cpu));
}

/* --- configuration changes from sysfs, run on every CPU ------------------------------------ */

static void mce_cpu_restart(void *data)
{
	if (!mce_available(&cpu_data(smp_processor_id())))
		return;
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_clear_banks();
	__mcheck_cpu_init_timer();
	mce_start_timer(this_cpu_ptr(&mce_timer));
}

/* Re-applies the configuration on every CPU, polling timers included. */
void mce_restart(void)
{
	mce_timer_delete_all();
	on_each_cpu(mce_cpu_restart, nullptr, 1);
}

void mce_disable_cmci(void *data)
{
	if (!mce_available(&cpu_data(smp_processor_id())))
		return;
	cmci_clear();
}

void mce_enable_ce(void *all)
{
	if (!mce_available(&cpu_data(smp_processor_id())))
		return;
	cmci_reenable();
	cmci_recheck();
	if (all) {
		__mcheck_cpu_init_timer();
		mce_start_timer(this_cpu_ptr(&mce_timer));
	}
}

/* --- deferred work ------------------------------------------------------------------------ */

static void mce_gen_pool_process_work(struct work_struct *)
{
	mce_gen_pool_process();
}

static void mce_irq_work_fn(struct irq_work *)
{
	mce_irq_work_cb();
}

static DECLARE_WORK(mce_work, mce_gen_pool_process_work);
static DEFINE_IRQ_WORK(mce_irq_work, mce_irq_work_fn);
/* Set once mcheck_init prepared the items; records logged before then wait in the pool. */
static bool mce_work_ready;

/* May run in the exception handler or NMI context: hands over to interrupt context. */
void mce_irq_work_queue(void)
{
	if (__atomic_load_n(&mce_work_ready, __ATOMIC_ACQUIRE))
		(void)irq_work_queue(&mce_irq_work);
}

void mce_schedule_work(void)
{
	if (!mce_gen_pool_empty() && __atomic_load_n(&mce_work_ready, __ATOMIC_ACQUIRE))
		(void)schedule_work(&mce_work);
}

/* Waits until records handed to the decoders so far have been through them (for tests). */
void mce_flush_work(void)
{
	irq_work_sync(&mce_irq_work);
	(void)flush_work(&mce_work);
}

/* --- CPU hot-plug ------------------------------------------------------------------------- */

static void mce_reenable_cpu(void)
{
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);

	if (!mce_available(&cpu_data(smp_processor_id())))
		return;
	if (!cpuhp_tasks_frozen)
		cmci_reenable();
	for (unsigned int i = 0; i < this_cpu_read(mce_num_banks); i++)
		if (banks[i].init)
			mce_wrmsrl(msr_ops.ctl((int)i), banks[i].ctl);
}

int mce_cpu_online(unsigned int cpu)
{
	/* A CPU without its sysfs device still checks its banks. */
	(void)mce_device_create(cpu);
	int ret = mce_threshold_create_device(cpu);

	if (ret) {
		mce_device_remove(cpu);
		return ret;
	}
	mce_reenable_cpu();
	mce_start_timer(this_cpu_ptr(&mce_timer));
	return 0;
}

int mce_cpu_pre_down(unsigned int cpu)
{
	if (mce_available(&cpu_data(smp_processor_id()))) {
		if (!cpuhp_tasks_frozen)
			cmci_clear();
		vendor_disable_error_reporting();
	}
	(void)del_timer_sync(this_cpu_ptr(&mce_timer));
	/* Going down cannot be refused: what the threshold banks held is freed regardless. */
	(void)mce_threshold_remove_device(cpu);
	mce_device_remove(cpu);
	return 0;
}

int mce_cpu_dead(unsigned int cpu)
{
	mce_intel_hcpu_update(cpu);
	/* Banks the dead CPU owned find new owners. */
	if (!cpuhp_tasks_frozen)
		cmci_rediscover();
	return 0;
}

/* Option "mce": returns 1 when the value was understood. */
int mcheck_enable_str(const char *str)
{
	if (*str == '=')
		str++;
	if (!*str)
		return 1;
	if (!strcmp(str, "off"))
		mca_cfg.disabled = 1;
	else if (!strcmp(str, "no_cmci"))
		mca_cfg.cmci_disabled = true;
	else if (!strcmp(str, "no_lmce"))
		mca_cfg.lmce_disabled = 1;
	else if (!strcmp(str, "dont_log_ce"))
		mca_cfg.dont_log_ce = true;
	else if (!strcmp(str, "ignore_ce"))
		mca_cfg.ignore_ce = true;
	else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog"))
		mca_cfg.bootlog = (str[0] == 'b');
	else if (!strcmp(str, "bios_cmci_threshold"))
		mca_cfg.bios_cmci_threshold = 1;
	else if (!strcmp(str, "recovery"))
		mca_cfg.recovery = 1;
	else if (isdigit(*str)) {
		char *end;
		mca_cfg.tolerant = (int)simple_strtol(str, &end, 0);
		if (*end == ',')
			mca_cfg.monarch_timeout = (int)simple_strtol(end + 1, nullptr, 0);
	} else {
		pr_info("mce argument %s ignored. Please use /sys\n", str);
		return 0;
	}
	return 1;
}

static int __init mcheck_enable(char *str)
{
	return mcheck_enable_str(str);
}
__setup("mce", mcheck_enable);

static int __init mcheck_disable(char *str)
{
	mca_cfg.disabled = 1;
	return 1;
}
__setup("nomce", mcheck_disable);

void __init mcheck_init(void)
{
	mcheck_intel_therm_init();
	(void)mce_register_decode_chain(&first_nb);
	(void)mce_register_decode_chain(&mce_srao_nb);
	(void)mce_register_decode_chain(&mce_default_nb);
	mcheck_vendor_init_severity();
	__atomic_store_n(&mce_work_ready, true, __ATOMIC_RELEASE);
}

static int __init mcheck_init_device(void)
{
	int err;

	if (!mce_available(&boot_cpu_data)) {
		err = -EIO;
		goto err_out;
	}
	err = mce_sysfs_init();
	if (err)
		goto err_out;
	err = cpuhp_setup_state(CPUHP_X86_MCE_DEAD, "x86/mce:dead", nullptr, mce_cpu_dead);
	if (err)
		goto err_out;
	/* Runs the online step on every CPU already up. */
	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/mce:online", mce_cpu_online, mce_cpu_pre_down);
	if (err < 0)
		goto err_out_dead;
	return 0;

err_out_dead:
	cpuhp_remove_state(CPUHP_X86_MCE_DEAD);
err_out:
	pr_err("Unable to init MCE device (rc: %d)\n", err);
	return err;
}
device_initcall(mcheck_init_device);

static int __init mcheck_late_init(void)
{
	/* Records logged during early boot reach the decoders now. */
	mce_schedule_work();
	return 0;
}
late_initcall(mcheck_late_init);
