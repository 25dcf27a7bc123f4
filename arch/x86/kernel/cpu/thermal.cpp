/*
 * Thermal throttling: the entry of the thermal vector with its default handler, the per-CPU
 * throttle and power-limit records with their rate-limited messages, and the per-CPU
 * "thermal_throttle" counter files that exist while a CPU is online; the Intel thermal-monitor
 * set-up and its interrupt handler with the threshold notifications.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/string.h>
#include <quarn/jiffies.h>
#include <quarn/hardirq.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/msr-index.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thermal.h>

DEFINE_PER_CPU(struct thermal_state, thermal_state);

int therm_throt_en;
bool int_pln_enable;

static int __init int_pln_enable_setup(char *s)
{
	(void)s;
	int_pln_enable = true;
	return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);

void unexpected_thermal_interrupt(void)
{
	pr_err("mce: CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;

extern "C" void smp_thermal_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	ack_APIC_irq();
	irq_exit();
	set_irq_regs(old_regs);
}

static struct _thermal_state *pick_record(struct thermal_state *ts, int event, int level)
{
	if (level == CORE_LEVEL) {
		if (event == THERMAL_THROTTLING_EVENT)
			return &ts->core_throttle;
		if (event == POWER_LIMIT_EVENT)
			return &ts->core_power_limit;
	} else if (level == PACKAGE_LEVEL) {
		if (event == THERMAL_THROTTLING_EVENT)
			return &ts->package_throttle;
		if (event == POWER_LIMIT_EVENT)
			return &ts->package_power_limit;
	}
	return nullptr;
}

void therm_throt_process_state(struct thermal_state *ts, unsigned int cpu, u64 now, bool new_event,
			       int event, int level)
{
	struct _thermal_state *state = pick_record(ts, event, level);
	if (!state)
		return;

	bool old_event = state->new_event;
	state->new_event = new_event;
	if (new_event)
		state->count++;

	/* Within the window only the first change after a logged report gets through. */
	if (time_before64(now, state->next_check) && state->count != state->last_count)
		return;

	state->next_check = now + THERM_THROT_CHECK_INTERVAL;
	state->last_count = state->count;

	const char *where = level == CORE_LEVEL ? "Core" : "Package";
	if (new_event) {
		if (event == THERMAL_THROTTLING_EVENT)
			pr_warn("mce: CPU%u: %s temperature above threshold, cpu clock throttled (total events = %lu)\n",
				cpu, where, state->count);
		return;
	}
	if (old_event && event == THERMAL_THROTTLING_EVENT)
		pr_info("mce: CPU%u: %s temperature/speed normal\n", cpu, where);
}

void therm_throt_process(bool new_event, int event, int level)
{
	unsigned int cpu = smp_processor_id();
	therm_throt_process_state(this_cpu_ptr(&thermal_state), cpu, get_jiffies_64(), new_event, event,
				  level);
}

/* --- the per-CPU counter files ---------------------------------------------------------- */

static const struct therm_file_desc {
	const char *name;
	size_t record; /* offset of the record in struct thermal_state */
} therm_files[THERM_FILE_COUNT] = {
	{ "core_throttle_count", offsetof(struct thermal_state, core_throttle) },
	{ "core_power_limit_count", offsetof(struct thermal_state, core_power_limit) },
	{ "package_throttle_count", offsetof(struct thermal_state, package_throttle) },
	{ "package_power_limit_count", offsetof(struct thermal_state, package_power_limit) },
};

/* Bit n: the group of this CPU holds therm_files[n]; 0 while the group does not exist. */
static DEFINE_PER_CPU(unsigned int, thermal_throttle_files);

static int therm_file_index(const char *name)
{
	for (unsigned int i = 0; i < THERM_FILE_COUNT; i++)
		if (!strcmp(therm_files[i].name, name))
			return (int)i;
	return -1;
}

int thermal_throttle_online(unsigned int cpu)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
	bool pts = cpu_has(c, X86_FEATURE_PTS);
	unsigned int files = 1u << THERM_FILE_CORE_THROTTLE;

	if (pln)
		files |= 1u << THERM_FILE_CORE_POWER_LIMIT;
	if (pts) {
		files |= 1u << THERM_FILE_PACKAGE_THROTTLE;
		if (pln)
			files |= 1u << THERM_FILE_PACKAGE_POWER_LIMIT;
	}
	per_cpu(thermal_throttle_files, cpu) = files;
	return 0;
}

int thermal_throttle_offline(unsigned int cpu)
{
	per_cpu(thermal_throttle_files, cpu) = 0;
	return 0;
}

bool thermal_throttle_has_file(unsigned int cpu, const char *name)
{
	int i = therm_file_index(name);
	return i >= 0 && (per_cpu(thermal_throttle_files, cpu) & (1u << i));
}

long thermal_throttle_show(unsigned int cpu, const char *name, char *buf, size_t size)
{
	if (!thermal_throttle_has_file(cpu, name))
		return -ENOENT;
	if (!cpu_online(cpu))
		return 0;
	const struct thermal_state *ts = &per_cpu(thermal_state, cpu);
	const auto *rec = (const struct _thermal_state *)((const char *)ts +
							  therm_files[therm_file_index(name)].record);
	return scnprintf(buf, size, "%lu\n", READ_ONCE(rec->count));
}

static int __init thermal_throttle_init_device(void)
{
	if (!therm_throt_en)
		return 0;
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/therm:online", thermal_throttle_online,
				    thermal_throttle_offline);
	return ret < 0 ? ret : 0;
}
device_initcall(thermal_throttle_init_device);

/* --- Intel thermal monitor ---------------------------------------------------------------- */

u32 lvtthmr_init; /* the thermal LVT as firmware left it on the boot CPU */

int (*platform_thermal_notify)(u64 msr_val);
int (*platform_thermal_package_notify)(u64 msr_val);
bool (*platform_thermal_package_rate_control)(void);

static bool intel_thermal_usable(const struct cpuinfo_x86 *c)
{
	return boot_cpu_has(X86_FEATURE_APIC) && cpu_has(c, X86_FEATURE_ACPI) && cpu_has(c, X86_FEATURE_ACC);
}

void __init mcheck_intel_therm_init(void)
{
	/* Application processors come up with a reset LVT: keep what firmware programmed. */
	if (intel_thermal_usable(&boot_cpu_data))
		lvtthmr_init = mce_intel_hw->apic_read(APIC_LVTTHMR);
}

/* A threshold slot lets a notification through at most once per check interval. */
static bool thresh_event_valid(struct _thermal_state *state)
{
	u64 now = get_jiffies_64();

	if (time_before64(now, state->next_check))
		return false;
	state->next_check = now + THERM_THROT_CHECK_INTERVAL;
	return true;
}

static void notify_thresholds(u64 msr_val, struct _thermal_state *t0, struct _thermal_state *t1,
			      int (*notify)(u64))
{
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(t0))
		notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(t1))
		notify(msr_val);
}

void intel_thermal_interrupt(void)
{
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);
	bool pln = this_cpu_has(X86_FEATURE_PLN) && int_pln_enable;
	u64 msr_val;

	if (this_cpu_has(X86_FEATURE_HWP))
		(void)mce_intel_hw->write_msr_safe(MSR_HWP_STATUS, 0);

	msr_val = mce_intel_hw->read_msr(MSR_IA32_THERM_STATUS);
	if (platform_thermal_notify)
		notify_thresholds(msr_val, &ts->core_thresh0, &ts->core_thresh1, platform_thermal_notify);
	therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
	if (pln)
		therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);

	if (!this_cpu_has(X86_FEATURE_PTS))
		return;
	msr_val = mce_intel_hw->read_msr(MSR_IA32_PACKAGE_THERM_STATUS);
	if (platform_thermal_package_notify && (msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1))) {
		if (platform_thermal_package_rate_control && platform_thermal_package_rate_control())
			platform_thermal_package_notify(msr_val); /* the driver limits the rate */
		else
			notify_thresholds(msr_val, &ts->pkg_thresh0, &ts->pkg_thresh1,
					  platform_thermal_package_notify);
	}
	therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
	if (pln)
		therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
}

static void therm_int_enable(u32 msr, bool pln)
{
	u64 l = mce_intel_hw->read_msr(msr) | THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;

	if (pln) {
		if (int_pln_enable)
			l |= THERM_INT_PLN_ENABLE;
		else
			l &= ~THERM_INT_PLN_ENABLE;
	}
	mce_intel_hw->write_msr(msr, l);
}

void intel_init_thermal(struct cpuinfo_x86 *c)
{
	unsigned int cpu = smp_processor_id();
	bool tm2 = false;
	u64 misc;
	u32 h;

	if (!intel_thermal_usable(c))
		return;

	misc = mce_intel_hw->read_msr(MSR_IA32_MISC_ENABLE);
	h = lvtthmr_init;
	/* Firmware may deliver the interrupt elsewhere; an AP's reset LVT must not hide that. */
	if ((h & APIC_DM_FIXED_MASK) != APIC_DM_FIXED)
		mce_intel_hw->apic_write(APIC_LVTTHMR, lvtthmr_init);

	/* TM1 on with SMI delivery: firmware owns thermal events. */
	if ((misc & MISC_ENABLE_TM1) && (h & APIC_DM_SMI)) {
		if (system_state == SYSTEM_BOOTING)
			pr_debug("mce: CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}

	if (cpu_has(c, X86_FEATURE_TM2)) {
		if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13))
			tm2 = mce_intel_hw->read_msr(MSR_THERM2_CTL) & THERM2_CTL_TM_SELECT;
		else
			tm2 = misc & MISC_ENABLE_TM2;
	}

	/* Masked until the handler is in place. */
	mce_intel_hw->apic_write(APIC_LVTTHMR, THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED);

	therm_int_enable(MSR_IA32_THERM_INTERRUPT, cpu_has(c, X86_FEATURE_PLN));
	if (cpu_has(c, X86_FEATURE_PTS))
		therm_int_enable(MSR_IA32_PACKAGE_THERM_INTERRUPT, cpu_has(c, X86_FEATURE_PLN));

	smp_thermal_vector = intel_thermal_interrupt;
	misc = mce_intel_hw->read_msr(MSR_IA32_MISC_ENABLE);
	mce_intel_hw->write_msr(MSR_IA32_MISC_ENABLE, misc | MISC_ENABLE_TM1);

	u32 l = mce_intel_hw->apic_read(APIC_LVTTHMR);
	mce_intel_hw->apic_write(APIC_LVTTHMR, l & ~APIC_LVT_MASKED);

	pr_info_once("mce: CPU%d: Thermal monitoring enabled (%s)\n", cpu, tm2 ? "TM2" : "TM1");
	therm_throt_en = 1;
}
