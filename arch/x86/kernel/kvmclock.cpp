/*
 * kvmclock: the KVM guest's clock source, scheduler clock, wall clock and TSC frequency, read
 * from per-CPU time records whose addresses each CPU hands to the host. CPUs 0-63 use a static
 * page; the records of CPUs 64 and up are allocated at the early initcall.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/clocksource.h>
#include <quarn/sched_clock.h>
#include <quarn/time64.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/vdso_datapage.h>
#include <asm/cpufeature.h>
#include <asm/pgtable.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/paravirt.h>

extern unsigned long preset_lpj;

int kvmclock = 1;
int kvmclock_vsyscall = 1;
u32 msr_kvm_system_time = MSR_KVM_SYSTEM_TIME;
u32 msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK;
u64 kvm_sched_clock_offset;

struct pvclock_vsyscall_time_info hv_clock_boot[HVC_BOOT_ARRAY_SIZE] __aligned(4096);
struct pvclock_vsyscall_time_info *hvclock_mem;
struct pvclock_wall_clock wall_clock;
DEFINE_PER_CPU(struct pvclock_vsyscall_time_info *, hv_clock_per_cpu);

static_assert(sizeof(hv_clock_boot) == 4096, "CPUs 0-63 fill one page");

static int __init parse_no_kvmclock(char *arg)
{
	kvmclock = 0;
	return 0;
}
early_param("no-kvmclock", parse_no_kvmclock);

static int __init parse_no_kvmclock_vsyscall(char *arg)
{
	kvmclock_vsyscall = 0;
	return 0;
}
early_param("no-kvmclock-vsyscall", parse_no_kvmclock_vsyscall);

static struct pvclock_vsyscall_time_info *this_cpu_hvclock(void)
{
	return this_cpu_read(hv_clock_per_cpu);
}

static struct pvclock_vcpu_time_info *this_cpu_pvti(void)
{
	return &this_cpu_hvclock()->pvti;
}

u64 kvm_clock_read(void)
{
	preempt_disable_notrace();
	u64 ret = pvclock_clocksource_read(this_cpu_pvti());
	preempt_enable_notrace();
	return ret;
}

u64 kvm_clock_get_cycles(struct clocksource *cs)
{
	return kvm_clock_read();
}

unsigned long long kvm_sched_clock_read(void)
{
	return kvm_clock_read() - kvm_sched_clock_offset;
}

struct clocksource kvm_clock = {
	.read = kvm_clock_get_cycles,
	.mask = ~0ULL,
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.maxadj = 0,
	.archdata = { .vclock_mode = VDSO_CLOCKMODE_NONE },
	.max_cycles = 0,
	.name = "kvm-clock",
	.list = LIST_HEAD_INIT(kvm_clock.list),
	.rating = 400,
	.enable = nullptr,
	.disable = nullptr,
	.flags = CS_CONTINUOUS,
	.suspend = nullptr,
	.resume = nullptr,
	.mark_unstable = nullptr,
	.tick_stable = nullptr,
	.wd_list = LIST_HEAD_INIT(kvm_clock.wd_list),
	.cs_last = 0,
	.wd_last = 0,
	.owner = nullptr,
};

/* The host fills the record it is given; the frequency is then known, not measured. */
unsigned long kvm_get_tsc_khz(void)
{
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	return pvclock_tsc_khz(this_cpu_pvti());
}

void kvm_get_wallclock(struct timespec64 *now)
{
	kvm_hw->write_msr(msr_kvm_wall_clock, slow_virt_to_phys(&wall_clock));
	preempt_disable();
	pvclock_read_wallclock(&wall_clock, this_cpu_pvti(), now);
	preempt_enable();
}

int kvm_set_wallclock(const struct timespec64 *now)
{
	return -ENODEV;
}

void kvm_register_clock(const char *txt)
{
	struct pvclock_vsyscall_time_info *src = this_cpu_hvclock();
	if (!src)
		return;
	u64 pa = slow_virt_to_phys(&src->pvti) | 1ULL;
	kvm_hw->write_msr(msr_kvm_system_time, pa);
	pr_info("kvm-clock: cpu %d, msr %llx, %s", smp_processor_id(), (unsigned long long)pa, txt);
}

void kvm_save_sched_clock_state(void) {}

void kvm_restore_sched_clock_state(void)
{
	kvm_register_clock("primary cpu clock, resume");
}

void kvm_setup_secondary_clock(void)
{
	kvm_register_clock("secondary cpu clock");
}

void kvmclock_disable(void)
{
	kvm_hw->write_msr(msr_kvm_system_time, 0);
}

bool kvm_check_and_clear_guest_paused(void)
{
	struct pvclock_vsyscall_time_info *src = this_cpu_hvclock();
	if (!src)
		return false;
	if (!(READ_ONCE(src->pvti.flags) & PVCLOCK_GUEST_STOPPED))
		return false;
	__atomic_fetch_and(&src->pvti.flags, (u8)~PVCLOCK_GUEST_STOPPED, __ATOMIC_SEQ_CST);
	pvclock_touch_watchdogs();
	return true;
}

/* The record a CPU other than 0 should use; nullptr when none is available. */
static struct pvclock_vsyscall_time_info *kvmclock_record_for(unsigned int cpu)
{
	if (cpu < HVC_BOOT_ARRAY_SIZE)
		return &hv_clock_boot[cpu];
	if (hvclock_mem)
		return hvclock_mem + (cpu - HVC_BOOT_ARRAY_SIZE);
	return nullptr;
}

int kvmclock_setup_percpu(unsigned int cpu)
{
	struct pvclock_vsyscall_time_info *p = per_cpu(hv_clock_per_cpu, cpu);

	/* CPU 0 is set up at init; a per-CPU area starts as a copy of CPU 0's, pointer included. */
	if (!cpu || (p && p != per_cpu(hv_clock_per_cpu, 0)))
		return 0;
	p = kvmclock_record_for(cpu);
	if (!p)
		return -ENOMEM;
	per_cpu(hv_clock_per_cpu, cpu) = p;
	return 0;
}

int kvmclock_vsyscall_mode(void)
{
	if (!per_cpu(hv_clock_per_cpu, 0) || !kvmclock_vsyscall)
		return VDSO_CLOCKMODE_NONE;
	if (!(pvclock_read_flags(&hv_clock_boot[0].pvti) & PVCLOCK_TSC_STABLE_BIT))
		return VDSO_CLOCKMODE_NONE;
	return VDSO_CLOCKMODE_PVCLOCK;
}

int kvmclock_init_mem(unsigned int possible_cpus)
{
	if (possible_cpus <= HVC_BOOT_ARRAY_SIZE)
		return 0;

	unsigned long bytes = (unsigned long)(possible_cpus - HVC_BOOT_ARRAY_SIZE) *
			      sizeof(struct pvclock_vsyscall_time_info);
	int order = get_order(bytes);
	unsigned long addr = __get_free_pages(GFP_KERNEL, order);
	if (!addr) {
		pr_warn("%s: failed to alloc %d pages", "kvmclock_init_mem", 1 << order);
		return -ENOMEM;
	}
	/* Memory encryption is not supported here: the area is already shared with the host. */
	memset((void *)addr, 0, PAGE_SIZE << order);
	hvclock_mem = (struct pvclock_vsyscall_time_info *)addr;
	return 0;
}

int __init kvm_setup_vsyscall_timeinfo(void)
{
	/* Without kvmclock no CPU hands a record to the host. */
	if (!per_cpu(hv_clock_per_cpu, 0))
		return 0;

	kvm_clock.archdata.vclock_mode = kvmclock_vsyscall_mode();
	/*
	 * The records of CPUs 64 and up are needed whether or not the vDSO reads CPU 0's: each
	 * such CPU's preparation fails without them.
	 */
	(void)kvmclock_init_mem(num_possible_cpus());
	return 0;
}
early_initcall(kvm_setup_vsyscall_timeinfo);

void __init kvmclock_init(void)
{
	if (!kvm_para_available() || !kvmclock)
		return;

	if (kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE2)) {
		msr_kvm_system_time = MSR_KVM_SYSTEM_TIME_NEW;
		msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK_NEW;
	} else if (!kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE)) {
		return;
	}

	if (cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "kvmclock:setup_percpu", kvmclock_setup_percpu,
			      nullptr) < 0)
		return;

	pr_info("kvm-clock: Using msrs %x and %x", msr_kvm_system_time, msr_kvm_wall_clock);

	this_cpu_write(hv_clock_per_cpu, &hv_clock_boot[0]);
	kvm_register_clock("primary cpu clock");
	pvclock_set_pvti_cpu0_va(hv_clock_boot);

	if (kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE_STABLE_BIT))
		pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);

	if (!(pvclock_read_flags(&hv_clock_boot[0].pvti) & PVCLOCK_TSC_STABLE_BIT))
		clear_sched_clock_stable();
	kvm_sched_clock_offset = kvm_clock_read();
	pv_ops.time.sched_clock = kvm_sched_clock_read;
	pr_info("kvm-clock: using sched offset of %llu cycles", (unsigned long long)kvm_sched_clock_offset);

	x86_platform.calibrate_tsc = kvm_get_tsc_khz;
	x86_platform.calibrate_cpu = kvm_get_tsc_khz;
	x86_platform.get_wallclock = kvm_get_wallclock;
	x86_platform.set_wallclock = kvm_set_wallclock;
	x86_platform.save_sched_clock_state = kvm_save_sched_clock_state;
	x86_platform.restore_sched_clock_state = kvm_restore_sched_clock_state;
	x86_cpuinit.early_percpu_clock_init = kvm_setup_secondary_clock;

	preset_lpj = kvm_get_tsc_khz() * 1000 / 250;

	/* A TSC that is constant, keeps counting and is not known bad is the better source. */
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    !check_tsc_unstable())
		kvm_clock.rating = 299;

	(void)clocksource_register_hz(&kvm_clock, NSEC_PER_SEC);
	pv_info.name = "KVM";
}
