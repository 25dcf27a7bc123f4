/* Machine-check core: records, the #MC handler with its CPU rendezvous, and the panic path. */
#include <asm/mce.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/segment.h>
#include <asm/text-patching.h>
#include <asm/cpufeature.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/string.h>
#include <quarn/sched/signal.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

#define HW_ERR "[Hardware Error]: "

struct mca_config mca_cfg = {
	.dont_log_ce = false,
	.cmci_disabled = false,
	.ignore_ce = false,
	.lmce_disabled = 0,
	.disabled = 0,
	.ser = 0,
	.recovery = 0,
	.bios_cmci_threshold = 0,
	.bootlog = -1,
	.tolerant = 1,
	.monarch_timeout = -1,
	.panic_timeout = 0,
	.rip_msr = 0,
};

struct mce_vendor_flags mce_flags;

struct mca_msr_regs msr_ops = {
	.ctl = mci_ctl_reg,
	.status = mci_status_reg,
	.addr = mci_addr_reg,
	.misc = mci_misc_reg,
};

DEFINE_PER_CPU(struct mce_bank[MAX_NR_BANKS], mce_banks_array);
DEFINE_PER_CPU(unsigned int, mce_num_banks);
DEFINE_PER_CPU(unsigned long[1], mce_poll_banks) = { ~0UL };
DEFINE_PER_CPU(struct mce, injectm);
DEFINE_PER_CPU(struct mce, mces_seen);
DEFINE_PER_CPU(unsigned int, mce_exception_count);

unsigned long mce_banks_ce_disabled;
unsigned long mce_need_notify;
int fake_panic;

/* Rendezvous of a broadcast machine check; zero between exceptions. */
static atomic_t global_nwo;
static atomic_t mce_callin;
static atomic_t mce_executing;
static atomic_t mce_panicked;
static atomic_t mce_fake_panicked;
static bool cpu_missing;

void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);

void unexpected_machine_check(struct pt_regs *regs, long error_code)
{
	pr_err("CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}

void (*machine_check_vector)(struct pt_regs *regs, long error_code) = unexpected_machine_check;

extern "C" void do_mce(struct pt_regs *regs, long error_code)
{
	machine_check_vector(regs, error_code);
}

/* A fault on a machine-check register is an architectural violation: nothing can be trusted. */
[[noreturn]] static void mce_msr_violation(void)
{
	panic("MCA architectural violation!\n");
}

int msr_to_offset(u32 msr)
{
	unsigned int bank = this_cpu_ptr(&injectm)->bank;

	if (msr == mca_cfg.rip_msr && msr)
		return (int)offsetof(struct mce, ip);
	if (msr == msr_ops.status(bank))
		return (int)offsetof(struct mce, status);
	if (msr == msr_ops.addr(bank))
		return (int)offsetof(struct mce, addr);
	if (msr == msr_ops.misc(bank))
		return (int)offsetof(struct mce, misc);
	if (msr == MSR_IA32_MCG_STATUS)
		return (int)offsetof(struct mce, mcgstatus);
	return -1;
}

u64 mce_rdmsrl(u32 msr)
{
	struct mce *inj = this_cpu_ptr(&injectm);
	int err;

	if (inj->finished) {
		int offset = msr_to_offset(msr);
		u64 v;
		if (offset < 0)
			return 0;
		memcpy(&v, (char *)inj + offset, sizeof(v));
		return v;
	}
	u64 v = native_read_msr_safe(msr, &err);
	if (err) {
		pr_emerg("MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n", msr,
			 (unsigned long)_RET_IP_, (void *)_RET_IP_);
		mce_msr_violation();
	}
	return v;
}

void mce_wrmsrl(u32 msr, u64 v)
{
	struct mce *inj = this_cpu_ptr(&injectm);

	if (inj->finished) {
		int offset = msr_to_offset(msr);
		if (offset >= 0)
			memcpy((char *)inj + offset, &v, sizeof(v));
		return;
	}
	if (native_write_msr_safe(msr, (u32)v, (u32)(v >> 32))) {
		pr_emerg("MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			 msr, (u32)(v >> 32), (u32)v, (unsigned long)_RET_IP_, (void *)_RET_IP_);
		mce_msr_violation();
	}
}

void mce_setup(struct mce *m)
{
	int cpu = smp_processor_id();
	const struct cpuinfo_x86 *c = &cpu_data(cpu);

	memset(m, 0, sizeof(*m));
	m->cpu = (u8)cpu;
	m->extcpu = (u32)cpu;
	m->time = (u64)ktime_get_real_seconds();
	m->cpuvendor = boot_cpu_data.x86_vendor;
	m->cpuid = cpuid_eax(1);
	m->socketid = c->phys_proc_id;
	m->apicid = c->initial_apicid;
	m->mcgcap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	if (this_cpu_has(X86_FEATURE_INTEL_PPIN))
		m->ppin = mce_rdmsrl(MSR_PPIN);
	m->microcode = boot_cpu_data.microcode;
}

void mce_read_aux(struct mce *m, int bank)
{
	if (m->status & MCI_STATUS_MISCV)
		m->misc = mce_rdmsrl(msr_ops.misc(bank));

	if (m->status & MCI_STATUS_ADDRV) {
		m->addr = mce_rdmsrl(msr_ops.addr(bank));
		/* Bits below the reported granularity are not part of the address. */
		if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
			unsigned int shift = mci_misc_addr_lsb(m->misc);
			m->addr = shift >= 64 ? 0 : (m->addr >> shift) << shift;
		}
		if (mce_flags.smca) {
			unsigned int lsb = smca_addr_lsb(m->addr);
			m->addr &= lsb <= 55 ? GENMASK_ULL(55, lsb) : 0;
		}
	}

	if (mce_flags.smca) {
		m->ipid = mce_rdmsrl(smca_ipid_reg(bank));
		if (m->status & MCI_STATUS_SYNDV)
			m->synd = mce_rdmsrl(smca_synd_reg(bank));
	}
}

bool filter_mce(struct mce *m)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return amd_filter_mce(m);
	return false;
}

void mce_log(struct mce *m)
{
	if (!mce_gen_pool_add(m))
		mce_irq_work_queue();
}

bool mce_is_memory_error(struct mce *m)
{
	switch (m->cpuvendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		return amd_mce_is_memory_error(m);
	case X86_VENDOR_INTEL:
		return (m->status & 0xef80) == BIT(7) || (m->status & 0xef00) == BIT(8) ||
		       (m->status & 0xeffc) == 0xc;
	default:
		return false;
	}
}

bool mce_is_correctable(struct mce *m)
{
	if ((m->cpuvendor == X86_VENDOR_AMD || m->cpuvendor == X86_VENDOR_HYGON) &&
	    (m->status & MCI_STATUS_DEFERRED))
		return false;
	return !(m->status & MCI_STATUS_UC);
}

bool mce_usable_address(struct mce *m)
{
	if (!(m->status & MCI_STATUS_ADDRV))
		return false;
	if (m->cpuvendor != X86_VENDOR_INTEL)
		return true;
	if (!(m->status & MCI_STATUS_MISCV))
		return false;
	if (mci_misc_addr_lsb(m->misc) > 12)
		return false;
	return mci_misc_addr_mode(m->misc) == MCI_MISC_ADDR_PHYS;
}

int mce_notify_irq(void)
{
	static DEFINE_RATELIMIT_STATE(notify_rs, 60 * 250, 2);

	if (__atomic_fetch_and(&mce_need_notify, ~1UL, __ATOMIC_ACQ_REL) & 1) {
		mce_work_trigger();
		if (__ratelimit(&notify_rs))
			pr_info(HW_ERR "Machine check events logged\n");
		return 1;
	}
	return 0;
}

/* Record printing. */

size_t mce_format_record(const struct mce *m, char *buf, size_t size)
{
	size_t n = 0;
	auto put = [&](int len) {
		if (len > 0)
			n += (size_t)len;
		if (n > size)
			n = size;
	};

	put(scnprintf(buf + n, size - n, "CPU %d: Machine Check%s: %lx Bank %d: %016lx\n", m->extcpu,
		      (m->mcgstatus & MCG_STATUS_MCIP) ? " Exception" : "", m->mcgstatus, m->bank,
		      m->status));
	if (m->ip) {
		put(scnprintf(buf + n, size - n, "RIP%s %02x:<%016lx> ",
			      !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs, m->ip));
		if (m->cs == __KERNEL_CS)
			put(scnprintf(buf + n, size - n, "{%pS}", (void *)(unsigned long)m->ip));
		put(scnprintf(buf + n, size - n, "\n"));
	}
	put(scnprintf(buf + n, size - n, "TSC %lx ", m->tsc));
	if (m->addr)
		put(scnprintf(buf + n, size - n, "ADDR %lx ", m->addr));
	if (m->misc)
		put(scnprintf(buf + n, size - n, "MISC %lx ", m->misc));
	if (mce_flags.smca) {
		if (m->synd)
			put(scnprintf(buf + n, size - n, "SYND %lx ", m->synd));
		if (m->ipid)
			put(scnprintf(buf + n, size - n, "IPID %lx ", m->ipid));
	}
	put(scnprintf(buf + n, size - n, "\n"));
	put(scnprintf(buf + n, size - n, "PROCESSOR %u:%x TIME %lu SOCKET %u APIC %x microcode %x\n",
		      m->cpuvendor, m->cpuid, m->time, m->socketid, m->apicid, m->microcode));
	return n;
}

void __print_mce(struct mce *m)
{
	/* Each line is printed with the prefix; the formatter keeps one source for the layout. */
	char buf[512];
	size_t len = mce_format_record(m, buf, sizeof(buf));
	char *line = buf;

	buf[len < sizeof(buf) ? len : sizeof(buf) - 1] = '\0';
	while (*line) {
		char *end = strchr(line, '\n');
		if (end)
			*end = '\0';
		pr_emerg(HW_ERR "%s\n", line);
		if (!end)
			break;
		line = end + 1;
	}
}

void print_mce(struct mce *m)
{
	static DEFINE_RATELIMIT_STATE(mcelog_rs, 5 * 250, 10);

	__print_mce(m);
	if (m->cpuvendor != X86_VENDOR_AMD && m->cpuvendor != X86_VENDOR_HYGON && __ratelimit(&mcelog_rs))
		pr_emerg(HW_ERR "Run the above through 'mcelog --ascii'\n");
}

/* Panic path. */

[[noreturn]] static void wait_for_panic(void)
{
	long timeout = 5 * 1000 * 1000; /* 5 s in 1 us steps */

	local_irq_enable();
	while (timeout-- > 0)
		udelay(1);
	if (panic_timeout == 0)
		panic_timeout = mca_cfg.panic_timeout;
	panic("Panicing machine check CPU died");
}

static bool mce_same_record(const struct mce *a, const struct mce *b)
{
	return a->bank == b->bank && a->status == b->status && a->addr == b->addr && a->misc == b->misc;
}

void mce_panic(const char *msg, struct mce *final, const char *exp)
{
	struct llist_node *pending;
	struct mce_evt_llist *l;
	int apei_err = 0;

	if (!fake_panic) {
		/* The first caller panics; later ones park until it has. */
		if (atomic_inc_return(&mce_panicked) > 1)
			wait_for_panic();
		barrier();
		bust_spinlocks(1);
		console_verbose();
	} else {
		if (atomic_inc_return(&mce_fake_panicked) > 1)
			return;
	}

	pending = mce_gen_pool_prepare_records();
	/* Corrected errors first: they may explain what followed. */
	for (struct llist_node *p = pending; p; p = p->next) {
		l = llist_entry(p, struct mce_evt_llist, llnode);
		if (!(l->mce.status & MCI_STATUS_UC)) {
			print_mce(&l->mce);
			if (!apei_err)
				apei_err = apei_write_mce(&l->mce);
		}
	}
	for (struct llist_node *p = pending; p; p = p->next) {
		l = llist_entry(p, struct mce_evt_llist, llnode);
		if (!(l->mce.status & MCI_STATUS_UC))
			continue;
		if (final && mce_same_record(&l->mce, final))
			continue;
		print_mce(&l->mce);
		if (!apei_err)
			apei_err = apei_write_mce(&l->mce);
	}
	if (final) {
		print_mce(final);
		if (!apei_err)
			apei_err = apei_write_mce(final);
	}
	if (cpu_missing)
		pr_emerg(HW_ERR "Some CPUs didn't answer in synchronization\n");
	if (exp)
		pr_emerg(HW_ERR "Machine check: %s\n", exp);
	if (!fake_panic) {
		if (panic_timeout == 0)
			panic_timeout = mca_cfg.panic_timeout;
		panic("%s", msg);
	} else {
		pr_emerg(HW_ERR "Fake kernel panic: %s\n", msg);
	}
}

/* Rendezvous of all CPUs in a broadcast machine check. */

static int mce_timed_out(u64 *t, const char *msg)
{
	/* Another CPU panics already: wait for it rather than racing it. */
	rmb();
	if (atomic_read(&mce_panicked))
		wait_for_panic();
	if (!mca_cfg.monarch_timeout)
		return 0;
	if ((s64)*t < 100) {
		if (mca_cfg.tolerant <= 1)
			mce_panic(msg, nullptr, nullptr);
		cpu_missing = true;
		return 1;
	}
	*t -= 100;
	return 0;
}

static void mce_reset(void)
{
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	barrier();
	atomic_set(&mce_executing, 0);
}

static void mce_reign(void)
{
	struct mce *m = nullptr;
	int global_worst = 0;
	const char *msg = nullptr;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct mce *mtmp = &per_cpu(mces_seen, cpu);
		const char *tmp = nullptr;
		int sev = mce_severity(mtmp, mca_cfg.tolerant, &tmp, true);
		if (sev > global_worst) {
			global_worst = sev;
			m = mtmp;
			msg = tmp;
		}
	}

	if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check", m, msg);
	if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check from unknown source", nullptr, nullptr);

	for_each_possible_cpu(cpu)
		memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

static int mce_start(int *no_way_out)
{
	unsigned int cpus = num_online_cpus();
	u64 timeout = (u64)mca_cfg.monarch_timeout * 1000;
	int order;

	if (!timeout)
		return -1;

	atomic_add(*no_way_out, &global_nwo);
	order = atomic_inc_return(&mce_callin);

	while (atomic_read(&mce_callin) != (int)cpus) {
		if (mce_timed_out(&timeout, "Timeout: Not all CPUs entered broadcast exception handler")) {
			atomic_set(&global_nwo, 0);
			return -1;
		}
		ndelay(100);
	}
	smp_rmb();

	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		while (atomic_read(&mce_executing) < order) {
			if (mce_timed_out(&timeout,
					  "Timeout: Subject CPUs unable to finish machine check processing")) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			ndelay(100);
		}
	}
	*no_way_out = atomic_read(&global_nwo);
	return order;
}

static int mce_end(int order)
{
	int ret = -1;
	u64 timeout = (u64)mca_cfg.monarch_timeout * 1000;

	if (!timeout || order < 0)
		goto reset;

	atomic_inc(&mce_executing);
	if (order == 1) {
		int cpus = (int)num_online_cpus();
		while (atomic_read(&mce_executing) <= cpus) {
			if (mce_timed_out(&timeout, "Timeout: Monarch CPU unable to finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		mce_reign();
		barrier();
		ret = 0;
	} else {
		while (atomic_read(&mce_executing) != 0) {
			if (mce_timed_out(&timeout, "Timeout: Monarch CPU did not finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		return 0;
	}
reset:
	mce_reset();
	return ret;
}

static void mce_clear_state(const unsigned long *toclear)
{
	unsigned int nbanks = this_cpu_read(mce_num_banks);

	for (unsigned int i = 0; i < nbanks; i++)
		if (*toclear & BIT(i))
			mce_wrmsrl(msr_ops.status((int)i), 0);
}

/* First scan: does any bank hold an error that forbids going on? */
static int mce_no_way_out(struct mce *m, const char **msg, unsigned long *validp, struct pt_regs *regs)
{
	unsigned int nbanks = this_cpu_read(mce_num_banks);

	for (unsigned int i = 0; i < nbanks; i++) {
		m->status = mce_rdmsrl(msr_ops.status((int)i));
		if (!(m->status & MCI_STATUS_VAL))
			continue;
		*validp |= BIT(i);
		if (quirk_no_way_out)
			quirk_no_way_out((int)i, m, regs);
		m->bank = (u8)i;
		if (mce_severity(m, mca_cfg.tolerant, msg, true) >= MCE_PANIC_SEVERITY) {
			mce_read_aux(m, (int)i);
			return 1;
		}
	}
	return 0;
}

void do_machine_check(struct pt_regs *regs, long error_code)
{
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);
	unsigned int nbanks = this_cpu_read(mce_num_banks);
	unsigned long valid_banks = 0, toclear = 0;
	const char *msg = "Unknown";
	int cpu = smp_processor_id();
	int worst = 0, order = -1, no_way_out, kill_it;
	bool lmce;
	struct mce m;

	if (!cpu_online(cpu) || (crashing_cpu != -1 && crashing_cpu != cpu)) {
		u64 mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
		if (mcgstatus & MCG_STATUS_RIPV) {
			mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
			return;
		}
	}

	if (regs)
		ist_enter(regs);
	this_cpu_inc(mce_exception_count);

	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (regs) {
		if (m.mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
			m.ip = regs->ip;
			m.cs = (u8)regs->cs;
		}
		if (mca_cfg.rip_msr)
			m.ip = mce_rdmsrl(mca_cfg.rip_msr);
	}
	m.tsc = rdtsc();
	*this_cpu_ptr(&mces_seen) = m;

	no_way_out = mce_no_way_out(&m, &msg, &valid_banks, regs);
	barrier();

	kill_it = !(m.mcgstatus & MCG_STATUS_RIPV);
	lmce = m.cpuvendor != X86_VENDOR_INTEL || (m.mcgstatus & MCG_STATUS_LMCES);

	if (lmce) {
		if (no_way_out)
			mce_panic("Fatal local machine check", &m, msg);
	} else {
		order = mce_start(&no_way_out);
	}

	for (unsigned int i = 0; i < nbanks; i++) {
		toclear &= ~BIT(i);
		if (!(valid_banks & BIT(i)) || !banks[i].ctl)
			continue;
		m.bank = (u8)i;
		m.addr = 0;
		m.misc = 0;
		m.status = mce_rdmsrl(msr_ops.status((int)i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		/* Corrected errors are left to polling unless nothing can go on. */
		if (!(m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)) && !no_way_out)
			continue;

		add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
		int severity = mce_severity(&m, mca_cfg.tolerant, nullptr, true);
		if ((severity == MCE_KEEP_SEVERITY || severity == MCE_UCNA_SEVERITY) && !no_way_out)
			continue;
		toclear |= BIT(i);
		if (severity == MCE_NO_SEVERITY)
			continue;

		mce_read_aux(&m, (int)i);
		m.severity = (u8)severity;
		mce_log(&m);
		if (severity > worst) {
			*this_cpu_ptr(&mces_seen) = m;
			worst = severity;
		}
	}

	m = *this_cpu_ptr(&mces_seen);
	if (!no_way_out)
		mce_clear_state(&toclear);

	if (!lmce) {
		if (mce_end(order) < 0 && !no_way_out)
			no_way_out = worst >= MCE_PANIC_SEVERITY;
	} else if (worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3) {
		mce_severity(&m, mca_cfg.tolerant, &msg, true);
		mce_panic("Local fatal machine check!", &m, msg);
	}

	if (mca_cfg.tolerant == 3)
		kill_it = 0;
	else if (no_way_out)
		mce_panic("Fatal machine check on current CPU", &m, msg);

	if (worst > 0)
		mce_irq_work_queue();

	mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
	sync_core();

	if (worst != MCE_AR_SEVERITY && !kill_it)
		goto out;

	if ((m.cs & 3) == 3) {
		if (regs)
			ist_begin_non_atomic(regs);
		local_irq_enable();
		if (kill_it) {
			force_sig_bus();
		} else {
			int flags = MF_ACTION_REQUIRED;
			pr_err("Uncorrected hardware memory error in user-access at %lx", m.addr);
			if (!(m.mcgstatus & MCG_STATUS_RIPV))
				flags |= MF_MUST_KILL;
			if (memory_failure((unsigned long)(m.addr >> 12), flags)) {
				pr_err("Memory error not recovered");
				force_sig_bus();
			} else {
				mce_unmap_kpfn(&m);
			}
		}
		local_irq_disable();
		ist_end_non_atomic();
	} else {
		if (!regs || !fixup_exception(regs, X86_TRAP_MC, (unsigned long)error_code, 0))
			mce_panic("Failed kernel mode recovery", &m, nullptr);
	}

out:
	if (regs)
		ist_exit(regs);
}

void mce_irq_work_cb(void)
{
	if (!mce_gen_pool_empty())
		mce_schedule_work();
}

/* Resets the rendezvous state and switches panics into messages (debug file "fake_panic"). */
void mce_set_fake_panic(int val)
{
	mce_reset();
	cpu_missing = false;
	atomic_set(&mce_fake_panicked, 0);
	fake_panic = val;
}

/* Default consumers on the decoder chain. */

static int mce_first_notifier(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *m = (struct mce *)data;

	if (!m)
		return NOTIFY_DONE;
	if (mce_is_memory_error(m) && mce_is_correctable(m) && mce_usable_address(m) &&
	    !cec_add_elem(m->addr >> 12))
		return NOTIFY_STOP;
	__atomic_fetch_or(&mce_need_notify, 1UL, __ATOMIC_ACQ_REL);
	mce_notify_irq();
	return NOTIFY_DONE;
}

static int mce_default_notifier(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *m = (struct mce *)data;

	if (!m)
		return NOTIFY_DONE;
	/* Somebody else decodes and reports it once more than the built-in consumers listen. */
	if (num_notifiers > 3)
		return NOTIFY_DONE;
	__print_mce(m);
	return NOTIFY_DONE;
}

struct notifier_block first_nb = { .notifier_call = mce_first_notifier, .next = nullptr,
				   .priority = MCE_PRIO_FIRST };
struct notifier_block mce_srao_nb = { .notifier_call = srao_decode_notifier, .next = nullptr,
				      .priority = MCE_PRIO_SRAO };
struct notifier_block mce_default_nb = { .notifier_call = mce_default_notifier, .next = nullptr,
					 .priority = MCE_PRIO_LOWEST };

/* Stops polling a bank that firmware handles, on this CPU only. */
void mce_disable_bank(int bank)
{
	if (bank < 0 || bank >= (int)this_cpu_read(mce_num_banks)) {
		pr_warn("[Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
		return;
	}
	__atomic_fetch_or(&mce_banks_ce_disabled, BIT(bank), __ATOMIC_RELAXED);
	(*this_cpu_ptr(&mce_poll_banks))[0] &= ~BIT(bank);
}
