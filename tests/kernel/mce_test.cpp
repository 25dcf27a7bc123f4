/* Machine checks: grading, the record pool, bank set-up, polling, record printing and AMD banks. */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/notifier.h>
#include <quarn/delay.h>
#include <quarn/init.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/smp.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <asm/irqflags.h>
#include "text_log.h"
#include <asm/mce.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "../../arch/x86/kernel/cpu/mce/internal.h"
#include "../../arch/x86/kernel/cpu/mce/amd.h"

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC,
	      S = MCI_STATUS_S, AR = MCI_STATUS_AR, DEFERRED = MCI_STATUS_DEFERRED;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;

/* Saves and restores the global configuration a case changes. */
struct mce_cfg_saver {
	struct mca_config cfg = mca_cfg;
	struct mce_vendor_flags flags = mce_flags;
	~mce_cfg_saver()
	{
		mca_cfg = cfg;
		mce_flags = flags;
	}
};

struct intel_case {
	u64 status;
	u64 mcgstatus;
	u8 cs;
	bool ser;
	bool excp;
	int tolerant;
	int sev;
	const char *msg;
};

static const intel_case intel_cases[] = {
	/* Without VAL nothing else is looked at, not even PCC. */
	{ PCC, MCIP | RIPV | EIPV, 0x10, false, true, 1, MCE_NO_SEVERITY, "Invalid" },
	/* EN clear: ignored inside the handler, graded on by polling. */
	{ VAL, MCIP | RIPV | EIPV, 0x10, false, true, 1, MCE_NO_SEVERITY, "Not enabled" },
	{ VAL, 0, 0x10, false, false, 1, MCE_KEEP_SEVERITY, "Corrected error" },
	{ VAL | EN | PCC, MCIP | RIPV | EIPV, 0x10, false, true, 1, MCE_PANIC_SEVERITY,
	  "Processor context corrupt" },
	{ VAL | EN | UC, RIPV | EIPV, 0x10, false, true, 1, MCE_PANIC_SEVERITY,
	  "MCIP not set in MCA handler" },
	{ VAL | EN | UC, MCIP, 0x10, false, true, 1, MCE_PANIC_SEVERITY, "Neither restart nor error IP" },
	{ VAL | EN | UC, MCIP | EIPV, 0x10, false, true, 1, MCE_PANIC_SEVERITY,
	  "In kernel and no restart IP" },
	{ VAL | EN | DEFERRED, 0, 0x10, false, false, 1, MCE_DEFERRED_SEVERITY, "Deferred error" },
	/* Uncorrected in the kernel: UC, but PANIC when nothing is tolerated. */
	{ VAL | EN | UC, MCIP | RIPV | EIPV, 0x10, false, false, 1, MCE_UC_SEVERITY, "Uncorrected" },
	{ VAL | EN | UC, MCIP | RIPV | EIPV, 0x10, false, false, 0, MCE_PANIC_SEVERITY, "Uncorrected" },
	{ VAL | EN | UC, MCIP | RIPV | EIPV, 0x33, false, false, 0, MCE_UC_SEVERITY, "Uncorrected" },
	{ VAL | EN | UC | OVER, 0, 0x10, false, false, 1, MCE_PANIC_SEVERITY, "Overflowed uncorrected" },
	/* Software error recovery. */
	{ VAL | EN | UC | 0xc0, 0, 0x33, true, false, 1, MCE_AO_SEVERITY,
	  "Action optional: memory scrubbing error" },
	{ VAL | EN | UC | 0x17a, 0, 0x33, true, false, 1, MCE_AO_SEVERITY,
	  "Action optional: last level cache writeback error" },
	{ VAL | EN | UC, 0, 0x33, true, false, 1, MCE_UCNA_SEVERITY, "Uncorrected no action required" },
	{ VAL | EN | UC | AR, 0, 0x33, true, false, 1, MCE_PANIC_SEVERITY,
	  "Illegal combination (UCNA with AR=1)" },
	{ VAL | EN, 0, 0x33, true, false, 1, MCE_KEEP_SEVERITY, "Non signalled machine check" },
	{ VAL | EN | OVER | UC | S | AR, MCIP | RIPV | EIPV, 0x33, true, true, 1, MCE_PANIC_SEVERITY,
	  "Action required with lost events" },
	{ VAL | EN | UC | MISCV | ADDRV | S | AR | 0x134, MCIP | RIPV, 0x33, true, true, 1,
	  MCE_KEEP_SEVERITY, "Action required but unaffected thread is continuable" },
	{ VAL | EN | UC | MISCV | ADDRV | S | AR | 0x134, MCIP | RIPV | EIPV, 0x33, true, true, 1,
	  MCE_AR_SEVERITY, "Action required: data load error in a user process" },
	{ VAL | EN | UC | MISCV | ADDRV | S | AR | 0x150, MCIP | RIPV | EIPV, 0x33, true, true, 1,
	  MCE_AR_SEVERITY, "Action required: instruction fetch error in a user process" },
	{ VAL | EN | UC | MISCV | ADDRV | S | AR | 0x134, MCIP | RIPV | EIPV, 0x10, true, true, 1,
	  MCE_PANIC_SEVERITY, "Data load in unrecoverable area of kernel" },
	{ VAL | EN | UC | MISCV | ADDRV | S | AR | 0x150, MCIP | RIPV | EIPV, 0x10, true, true, 1,
	  MCE_PANIC_SEVERITY, "Instruction fetch error in kernel" },
	{ VAL | EN | UC | S | AR | 0x999, MCIP | RIPV | EIPV, 0x33, true, true, 1, MCE_PANIC_SEVERITY,
	  "Action required: unknown MCACOD" },
	{ VAL | EN | UC | S | 0x999, MCIP | RIPV | EIPV, 0x33, true, true, 1, MCE_SOME_SEVERITY,
	  "Action optional: unknown MCACOD" },
	{ VAL | EN | OVER | UC | S, MCIP | RIPV | EIPV, 0x33, true, true, 1, MCE_SOME_SEVERITY,
	  "Action optional with lost events" },
	{ VAL | EN | OVER, 0, 0x33, false, false, 1, MCE_KEEP_SEVERITY, "Corrected error" },
};

static void intel_severity_table(struct ktest *t)
{
	mce_cfg_saver saved;

	for (const intel_case &c : intel_cases) {
		struct mce m = {};
		const char *msg = nullptr;
		m.status = c.status;
		m.mcgstatus = c.mcgstatus;
		m.cs = c.cs;
		m.ip = 0x1000; /* no exception fix-up there */
		mca_cfg.ser = c.ser;
		int sev = mce_severity_intel(&m, c.tolerant, &msg, c.excp);
		if (!KEXPECT_EQ(t, sev, c.sev) || !KEXPECT_STREQ(t, msg, c.msg))
			pr_info("ktest:     case status %016lx mcg %lx cs %x\n", c.status, c.mcgstatus, c.cs);
	}
}

static void intel_severity_model_row_needs_model(struct ktest *t)
{
	mce_cfg_saver saved;
	struct mce m = {};
	const char *msg = nullptr;
	bool patrol_model = boot_cpu_data.x86_model == 0x55 && boot_cpu_data.x86_stepping >= 4;

	/* The patrol-scrub row applies to one model and to banks 13-18 only. */
	mca_cfg.ser = 1;
	m.status = VAL | EN | MISCV | ADDRV | 0x001000c0;
	m.bank = 14;
	m.cs = 0x33;
	int sev = mce_severity_intel(&m, 1, &msg, false);
	KEXPECT_EQ(t, sev, patrol_model ? (int)MCE_AO_SEVERITY : (int)MCE_KEEP_SEVERITY);
	KEXPECT_STREQ(t, msg, patrol_model ? "Uncorrected Patrol Scrub Error" : "Non signalled machine check");
	m.bank = 12;
	(void)mce_severity_intel(&m, 1, &msg, false);
	KEXPECT_STREQ(t, msg, "Non signalled machine check");
}

static void amd_severity_list(struct ktest *t)
{
	mce_cfg_saver saved;
	struct mce m = {};

	m.cs = 0x10;
	m.status = VAL | EN | UC;
	KEXPECT_EQ(t, mce_severity_amd(&m, 3, nullptr, true), (int)MCE_PANIC_SEVERITY);
	m.status = VAL | DEFERRED;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, false), (int)MCE_DEFERRED_SEVERITY);
	m.status = VAL;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, false), (int)MCE_KEEP_SEVERITY);

	m.cs = 0x33;
	mce_flags.overflow_recov = 0;
	mce_flags.smca = 0;
	m.status = VAL | UC;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, true), (int)MCE_UC_SEVERITY);
	m.status = VAL | UC | OVER;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, true), (int)MCE_PANIC_SEVERITY);
	mce_flags.overflow_recov = 1;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, true), (int)MCE_AR_SEVERITY);
	m.status = VAL | UC | PCC;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, true), (int)MCE_PANIC_SEVERITY);
	/* Scalable MCA without data poisoning cannot recover. */
	mce_flags.smca = 1;
	mce_flags.succor = 0;
	m.status = VAL | UC;
	KEXPECT_EQ(t, mce_severity_amd(&m, 1, nullptr, true), (int)MCE_PANIC_SEVERITY);
}

KTEST_SUITE(mce_severity, KTEST_CASE(intel_severity_table), KTEST_CASE(intel_severity_model_row_needs_model),
	    KTEST_CASE(amd_severity_list));

/* Record pool. */

static struct mce make_record(u8 bank, u64 status, u64 addr)
{
	struct mce m = {};
	m.bank = bank;
	m.status = status;
	m.addr = addr;
	return m;
}

static void free_list(struct llist_node *n)
{
	while (n) {
		struct llist_node *next = n->next;
		mce_gen_pool_free_node(llist_entry(n, struct mce_evt_llist, llnode));
		n = next;
	}
}

static void pool_holds_64_and_refuses_the_65th(struct ktest *t)
{
	mce_gen_pool_reset_for_test();
	KASSERT_EQ(t, mce_gen_pool_init(), 0);
	for (int i = 0; i < MCE_POOLSZ; i++) {
		struct mce m = make_record(1, VAL | (u64)i, (u64)i);
		KEXPECT_EQ(t, mce_gen_pool_add(&m), 0);
	}
	struct mce extra = make_record(1, VAL, 0x999);
	KEXPECT_EQ(t, mce_gen_pool_add(&extra), -ENOMEM);

	/* Taking the records returns every node to the pool. */
	struct llist_node *all = mce_gen_pool_prepare_records();
	int n = 0;
	for (struct llist_node *p = all; p; p = p->next)
		n++;
	KEXPECT_EQ(t, n, MCE_POOLSZ);
	free_list(all);
	KEXPECT_TRUE(t, mce_gen_pool_empty());
	KEXPECT_EQ(t, mce_gen_pool_add(&extra), 0);
	mce_gen_pool_reset_for_test();
}

static void pool_prepare_drops_duplicates_oldest_first(struct ktest *t)
{
	mce_gen_pool_reset_for_test();
	struct mce a = make_record(1, VAL | 1, 0x1000), b = make_record(2, VAL | 2, 0x2000),
		   c = make_record(1, VAL | 1, 0x3000);
	KASSERT_EQ(t, mce_gen_pool_add(&a), 0);
	KASSERT_EQ(t, mce_gen_pool_add(&b), 0);
	KASSERT_EQ(t, mce_gen_pool_add(&a), 0);
	KASSERT_EQ(t, mce_gen_pool_add(&c), 0);
	KASSERT_EQ(t, mce_gen_pool_add(&b), 0);

	struct llist_node *list = mce_gen_pool_prepare_records();
	const u64 want[] = { 0x1000, 0x2000, 0x3000 };
	unsigned int i = 0;
	for (struct llist_node *p = list; p; p = p->next, i++) {
		if (i < ARRAY_SIZE(want))
			KEXPECT_EQ(t, llist_entry(p, struct mce_evt_llist, llnode)->mce.addr, want[i]);
	}
	KEXPECT_EQ(t, i, 3u);
	/* Later duplicates' nodes are not on the returned list: the pool is reset instead. */
	mce_gen_pool_reset_for_test();
}

static u64 seen_addr[8];
static int seen_count;

static int record_decoder(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *m = (struct mce *)data;
	if (seen_count < (int)ARRAY_SIZE(seen_addr))
		seen_addr[seen_count] = m->addr;
	seen_count++;
	return NOTIFY_DONE;
}

static void pool_drain_runs_decoders_in_arrival_order(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/cpu/mce/genpool.cpp", 1);
	struct notifier_block nb = { record_decoder, nullptr, MCE_PRIO_EDAC };
	struct notifier_block refused = { record_decoder, nullptr, 5 };
	int before = num_notifiers;

	mce_gen_pool_reset_for_test();
	KEXPECT_EQ(t, mce_register_decode_chain(&refused), -EINVAL);
	KEXPECT_EQ(t, num_notifiers, before);
	KASSERT_EQ(t, mce_register_decode_chain(&nb), 0);
	KEXPECT_EQ(t, num_notifiers, before + 1);

	seen_count = 0;
	for (u64 i = 1; i <= 3; i++) {
		struct mce m = make_record(3, VAL, i << 12);
		KASSERT_EQ(t, mce_gen_pool_add(&m), 0);
	}
	mce_gen_pool_process();
	KEXPECT_EQ(t, seen_count, 3);
	KEXPECT_EQ(t, seen_addr[0], 0x1000ul);
	KEXPECT_EQ(t, seen_addr[2], 0x3000ul);
	KEXPECT_TRUE(t, mce_gen_pool_empty());

	mce_unregister_decode_chain(&nb);
	KEXPECT_EQ(t, num_notifiers, before);
	/* Nodes went back: the whole pool is usable again. */
	for (int i = 0; i < MCE_POOLSZ; i++) {
		struct mce m = make_record(1, VAL, 0);
		KEXPECT_EQ(t, mce_gen_pool_add(&m), 0);
	}
	mce_gen_pool_reset_for_test();
	mce_need_notify = 0;
}

KTEST_SUITE(mce_pool, KTEST_CASE(pool_holds_64_and_refuses_the_65th),
	    KTEST_CASE(pool_prepare_drops_duplicates_oldest_first),
	    KTEST_CASE(pool_drain_runs_decoders_in_arrival_order));

/* Bank set-up, polling and options. */

static void bank_config_from_mcg_cap(struct ktest *t)
{
	mce_cfg_saver saved;
	static struct mce_bank banks[MAX_NR_BANKS];
	unsigned int n = 0;

	mca_cfg.ser = 0;
	mca_cfg.rip_msr = 0;
	memset(banks, 0, sizeof(banks));
	mce_cap_init(10 | MCG_SER_P | MCG_EXT_P | (9ull << 16), banks, &n);
	KEXPECT_EQ(t, n, 10u);
	KEXPECT_EQ(t, banks[9].ctl, ~0ull);
	KEXPECT_TRUE(t, banks[9].init);
	KEXPECT_FALSE(t, banks[10].init);
	KEXPECT_EQ(t, mca_cfg.rip_msr, (u32)MSR_IA32_MCG_EIP);
	KEXPECT_EQ(t, (int)mca_cfg.ser, 1);

	/* Too few extended registers: no exact-IP register. More than 32 banks: 32 used. */
	mca_cfg.rip_msr = 0;
	mce_cap_init(40 | MCG_EXT_P | (8ull << 16), banks, &n);
	KEXPECT_EQ(t, n, 32u);
	KEXPECT_EQ(t, mca_cfg.rip_msr, 0u);
}

static void boot_cpu_banks_are_live(struct ktest *t)
{
	if (!mce_available(&boot_cpu_data)) {
		pr_info("ktest:     no machine-check support on this CPU\n");
		return;
	}
	u64 cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	unsigned int want = (unsigned int)(cap & MCG_BANKCNT_MASK);
	KEXPECT_EQ(t, this_cpu_read(mce_num_banks), want > 32 ? 32u : want);
	KEXPECT_TRUE(t, machine_check_vector == do_machine_check);
	KEXPECT_TRUE(t, native_read_cr4() & (1ul << 6));
	if (want > 1)
		KEXPECT_EQ(t, mce_rdmsrl(msr_ops.ctl(1)), ~0ull);
	/* Nothing pending in the banks of an idle machine. */
	KEXPECT_FALSE(t, machine_check_poll(0, *this_cpu_ptr(&mce_poll_banks)));
}

static void poll_logs_corrected_and_leaves_signalled(struct ktest *t)
{
	mce_cfg_saver saved;
	struct mce *inj = this_cpu_ptr(&injectm);
	unsigned long only_bank2 = BIT(2);

	if (this_cpu_read(mce_num_banks) < 3 || !(*this_cpu_ptr(&mce_banks_array))[2].ctl)
		return;
	mce_gen_pool_reset_for_test();
	memset(inj, 0, sizeof(*inj));
	inj->bank = 2;
	inj->status = VAL | EN | ADDRV | 0x9f;
	inj->addr = 0x123000;
	inj->finished = 1; /* bank registers now read from the injected record */

	KEXPECT_TRUE(t, machine_check_poll(MCP_TIMESTAMP, &only_bank2));
	KEXPECT_EQ(t, inj->status, 0ul); /* cleared after logging */
	struct llist_node *l = mce_gen_pool_prepare_records();
	KASSERT_TRUE(t, l != nullptr);
	struct mce *m = &llist_entry(l, struct mce_evt_llist, llnode)->mce;
	KEXPECT_EQ(t, (int)m->bank, 2);
	KEXPECT_EQ(t, m->addr, 0x123000ul);
	KEXPECT_TRUE(t, l->next == nullptr);

	/* With recovery, a signalled uncorrected error stays for the exception handler. */
	mce_gen_pool_reset_for_test();
	mca_cfg.ser = 1;
	inj->status = VAL | EN | UC | S | AR | 0x134;
	KEXPECT_FALSE(t, machine_check_poll(0, &only_bank2));
	KEXPECT_EQ(t, inj->status, VAL | EN | UC | S | AR | 0x134);
	KEXPECT_TRUE(t, mce_gen_pool_empty());
	inj->finished = 0;
	memset(inj, 0, sizeof(*inj));
}

static void injected_register_mapping(struct ktest *t)
{
	struct mce *inj = this_cpu_ptr(&injectm);
	u8 old_bank = inj->bank;

	inj->bank = 3;
	KEXPECT_EQ(t, msr_to_offset(MSR_IA32_MCG_STATUS), (int)offsetof(struct mce, mcgstatus));
	KEXPECT_EQ(t, msr_to_offset(msr_ops.status(3)), (int)offsetof(struct mce, status));
	KEXPECT_EQ(t, msr_to_offset(msr_ops.addr(3)), (int)offsetof(struct mce, addr));
	KEXPECT_EQ(t, msr_to_offset(msr_ops.misc(3)), (int)offsetof(struct mce, misc));
	KEXPECT_EQ(t, msr_to_offset(msr_ops.status(4)), -1);
	KEXPECT_EQ(t, msr_to_offset(0x10), -1);
	inj->bank = old_bank;
}

static void disable_bank_stops_polling_it(struct ktest *t)
{
	unsigned long *poll = *this_cpu_ptr(&mce_poll_banks);
	unsigned long saved_poll = poll[0], saved_disabled = mce_banks_ce_disabled;
	int nbanks = (int)this_cpu_read(mce_num_banks);

	if (nbanks < 1)
		return;
	mce_disable_bank(nbanks); /* out of range: refused, nothing changes */
	mce_disable_bank(-1);
	KEXPECT_EQ(t, poll[0], saved_poll);
	KEXPECT_EQ(t, mce_banks_ce_disabled, saved_disabled);
	mce_disable_bank(0);
	KEXPECT_FALSE(t, poll[0] & 1);
	KEXPECT_TRUE(t, mce_banks_ce_disabled & 1);
	poll[0] = saved_poll;
	mce_banks_ce_disabled = saved_disabled;
}

static void mce_option_values(struct ktest *t)
{
	mce_cfg_saver saved;

	mca_cfg.monarch_timeout = 7;
	KEXPECT_EQ(t, mcheck_enable_str("=2"), 1);
	KEXPECT_EQ(t, mca_cfg.tolerant, 2);
	KEXPECT_EQ(t, mca_cfg.monarch_timeout, 7);
	KEXPECT_EQ(t, mcheck_enable_str("=3,500000"), 1);
	KEXPECT_EQ(t, mca_cfg.tolerant, 3);
	KEXPECT_EQ(t, mca_cfg.monarch_timeout, 500000);
	KEXPECT_EQ(t, mcheck_enable_str("=ignore_ce"), 1);
	KEXPECT_TRUE(t, mca_cfg.ignore_ce);
	KEXPECT_EQ(t, mcheck_enable_str("=nobootlog"), 1);
	KEXPECT_EQ(t, (int)mca_cfg.bootlog, 0);
	KEXPECT_EQ(t, mcheck_enable_str("=bootlog"), 1);
	KEXPECT_EQ(t, (int)mca_cfg.bootlog, 1);
	KEXPECT_EQ(t, mcheck_enable_str(""), 1);
	KEXPECT_EQ(t, mcheck_enable_str("=bogus"), 0);
}

static void poll_interval_adapts(struct ktest *t)
{
	const unsigned long max = 300 * 250;

	KEXPECT_EQ(t, mce_timer_next_interval(max, false, max), max);
	KEXPECT_EQ(t, mce_timer_next_interval(1000, false, max), 2000ul);
	KEXPECT_EQ(t, mce_timer_next_interval(50000, false, max), max);
	KEXPECT_EQ(t, mce_timer_next_interval(1000, true, max), 500ul);
	KEXPECT_EQ(t, mce_timer_next_interval(3, true, max), 2ul);
	KEXPECT_EQ(t, mce_timer_next_interval(2, true, max), 2ul);
}

KTEST_SUITE(mce_setup, KTEST_CASE(bank_config_from_mcg_cap), KTEST_CASE(boot_cpu_banks_are_live),
	    KTEST_CASE(poll_logs_corrected_and_leaves_signalled), KTEST_CASE(injected_register_mapping),
	    KTEST_CASE(disable_bank_stops_polling_it), KTEST_CASE(mce_option_values), KTEST_CASE(poll_interval_adapts));

/* Record printing and the panic path. */

static struct mce fabricated(void)
{
	struct mce m = {};
	m.extcpu = 0;
	m.mcgstatus = 5;
	m.bank = 1;
	m.status = 0xb200000000000001ull;
	m.tsc = 0xabc;
	m.cpuvendor = 2;
	m.cpuid = 0x800f12;
	m.time = 77;
	m.socketid = 1;
	m.apicid = 0x2;
	m.microcode = 0x1000065;
	return m;
}

static void record_format(struct ktest *t)
{
	static char buf[512];
	struct mce m = fabricated();

	mce_format_record(&m, buf, sizeof(buf));
	KEXPECT_STREQ(t, buf,
		      "CPU 0: Machine Check Exception: 5 Bank 1: b200000000000001\n"
		      "TSC abc \n"
		      "PROCESSOR 2:800f12 TIME 77 SOCKET 1 APIC 2 microcode 1000065\n");

	/* A user IP without EIPV is inexact; the address and MISC follow the TSC. */
	m.mcgstatus = RIPV;
	m.ip = 0x401000;
	m.cs = 0x33;
	m.addr = 0x5000;
	m.misc = 0x86;
	mce_format_record(&m, buf, sizeof(buf));
	KEXPECT_STREQ(t, buf,
		      "CPU 0: Machine Check: 1 Bank 1: b200000000000001\n"
		      "RIP !INEXACT! 33:<0000000000401000> \n"
		      "TSC abc ADDR 5000 MISC 86 \n"
		      "PROCESSOR 2:800f12 TIME 77 SOCKET 1 APIC 2 microcode 1000065\n");

	/* A truncated buffer stays terminated. */
	char small[16];
	size_t n = mce_format_record(&m, small, sizeof(small));
	KEXPECT_LE(t, n, sizeof(small));
	KEXPECT_EQ(t, strlen(small), sizeof(small) - 1);
}

static void fake_panic_reports_without_panicking(struct ktest *t)
{
	struct mce m = fabricated();

	/* A pending equal record is not printed twice; the path returns under fake panics. */
	mce_gen_pool_reset_for_test();
	KASSERT_EQ(t, mce_gen_pool_add(&m), 0);
	mce_set_fake_panic(1);
	mce_panic("Fatal local machine check", &m, "Test message");
	mce_set_fake_panic(0);
	KEXPECT_TRUE(t, mce_gen_pool_empty());
	mce_gen_pool_reset_for_test();
}

KTEST_SUITE(mce_report, KTEST_CASE(record_format), KTEST_CASE(fake_panic_reports_without_panicking));

/* AMD extensions. */

static void amd_bank4_without_northbridge(struct ktest *t)
{
	mce_cfg_saver saved;
	unsigned int cpu = smp_processor_id();
	struct threshold_bank **bp = per_cpu(threshold_banks, cpu);
	unsigned int old_num = per_cpu(mce_num_banks, cpu);
	u32 old_map = per_cpu(bank_map, cpu);
	struct threshold_bank *old4 = bp[4];

	/* No northbridge record (as under QEMU): bank 4 must be set up per CPU, not crash. */
	mce_flags.smca = 0;
	bp[4] = nullptr;
	if (old_num < 5)
		per_cpu(mce_num_banks, cpu) = 5;
	per_cpu(bank_map, cpu) = BIT(4);

	KEXPECT_EQ(t, mce_threshold_create_device(cpu), 0);
	KASSERT_TRUE(t, bp[4] != nullptr);
	KEXPECT_EQ(t, bp[4]->cpus, 0u); /* not shared with other CPUs */
	KEXPECT_EQ(t, mce_threshold_remove_device(cpu), 0);
	KEXPECT_TRUE(t, bp[4] == nullptr);

	per_cpu(bank_map, cpu) = old_map;
	per_cpu(mce_num_banks, cpu) = old_num;
	bp[4] = old4;
}

static void amd_bank_types_and_names(struct ktest *t)
{
	mce_cfg_saver saved;
	char buf[30];
	struct smca_bank save[3];

	memcpy(save, smca_banks, sizeof(save));
	struct smca_hwid *h = smca_find_hwid(0xb0 | (1u << 16));
	KASSERT_TRUE(t, h != nullptr);
	KEXPECT_EQ(t, (int)h->bank_type, (int)SMCA_IF);
	KEXPECT_TRUE(t, smca_find_hwid(0x123) == nullptr);
	KEXPECT_TRUE(t, smca_get_long_name(N_SMCA_BANK_TYPES) == nullptr);
	KEXPECT_STREQ(t, smca_get_long_name(SMCA_RESERVED), "Reserved");
	KEXPECT_STREQ(t, smca_get_long_name(SMCA_UMC), "Unified Memory Controller");

	/* Legacy names, and the memory-error rule for bank 4. */
	mce_flags.smca = 0;
	KEXPECT_STREQ(t, get_name(2, nullptr, buf, sizeof(buf)), "combined_unit");
	struct threshold_block b = {};
	b.address = 0xc0000408;
	KEXPECT_STREQ(t, get_name(4, &b, buf, sizeof(buf)), "ht_links");
	struct mce m = {};
	m.bank = 4;
	m.status = VAL | (8ull << 16);
	KEXPECT_TRUE(t, amd_mce_is_memory_error(&m));
	m.bank = 3;
	KEXPECT_FALSE(t, amd_mce_is_memory_error(&m));

	/* Two banks of one type get numbered names; a UMC bank names its blocks. */
	mce_flags.smca = 1;
	struct smca_hwid fake_ls = { SMCA_LS, 0, 0, 2 }, fake_umc = { SMCA_UMC, 0, 0, 1 };
	smca_banks[0] = { &fake_ls, 0, 0 };
	smca_banks[1] = { &fake_ls, 0, 1 };
	smca_banks[2] = { &fake_umc, 0, 0 };
	KEXPECT_STREQ(t, get_name(0, nullptr, buf, sizeof(buf)), "load_store_0");
	KEXPECT_STREQ(t, get_name(1, nullptr, buf, sizeof(buf)), "load_store_1");
	KEXPECT_STREQ(t, get_name(2, nullptr, buf, sizeof(buf)), "umc");
	b.block = 1;
	KEXPECT_STREQ(t, get_name(2, &b, buf, sizeof(buf)), "misc_umc");
	m.bank = 2;
	m.status = VAL;
	KEXPECT_TRUE(t, amd_mce_is_memory_error(&m));
	memcpy(smca_banks, save, sizeof(save));
}

static void amd_threshold_limits(struct ktest *t)
{
	struct threshold_block b = {};

	KEXPECT_EQ(t, threshold_clamp_limit(0), (u16)1);
	KEXPECT_EQ(t, threshold_clamp_limit(5000), (u16)4095);
	KEXPECT_EQ(t, threshold_clamp_limit(10), (u16)10);
	b.threshold_limit = 10;
	KEXPECT_EQ(t, store_threshold_limit(&b, "abc"), -EINVAL);
	KEXPECT_EQ(t, b.threshold_limit, (u16)10);
	/* Limit 4090 with the counter field at 8: three errors counted. */
	b.threshold_limit = 4090;
	KEXPECT_EQ(t, threshold_error_count(&b, 8), 3u);
}

KTEST_SUITE(mce_amd, KTEST_CASE(amd_bank4_without_northbridge), KTEST_CASE(amd_bank_types_and_names),
	    KTEST_CASE(amd_threshold_limits));

/* Polling timer and CPU hot-plug. */

/*
 * One timer round on this CPU with and without records waiting for user space: the interval
 * halves (not below 2 ticks) or doubles (up to check_interval), and the timer is re-armed.
 */
static void timer_round_interval_rule(struct ktest *t)
{
	static const struct {
		unsigned long iv;
		bool notify;
		unsigned long want; /* 0: check_interval, give or take the rounding to a second */
	} rounds[] = {
		{ 1000, false, 2000 }, { 1000, true, 500 }, { 5, true, 2 }, { 2, true, 2 },
		{ 3, false, 6 },       { 50000, false, 0 }, { 75000, false, 0 },
	};
	struct timer_list *tm = this_cpu_ptr(&mce_timer);
	const unsigned long cap = check_interval * 250;
	unsigned long flags;

	KASSERT_TRUE(t, mce_available(&cpu_data(smp_processor_id())));
	local_irq_save(flags);
	unsigned long saved_notify = mce_need_notify;
	for (const auto &r : rounds) {
		this_cpu_write(mce_next_interval, r.iv);
		mce_need_notify = r.notify ? 1 : 0;
		mce_timer_fn(tm);
		unsigned long iv = this_cpu_read(mce_next_interval);
		bool ok = r.want ? KEXPECT_EQ(t, iv, r.want)
				 : KEXPECT_LE(t, iv, cap + 250) && KEXPECT_GE(t, iv, cap - 250);
		ok &= KEXPECT_TRUE(t, timer_pending(tm));
		/* Re-armed no later than the interval rounded up to a whole second. */
		ok &= KEXPECT_LE(t, (long)(tm->expires - jiffies), (long)(iv + 250));
		ok &= KEXPECT_EQ(t, mce_need_notify & 1, 0ul);
		if (!ok)
			pr_info("ktest:     round iv %lu notify %d\n", r.iv, r.notify);
	}
	mce_need_notify = saved_notify;
	(void)del_timer(tm);
	mce_start_timer(tm);
	local_irq_restore(flags);
}

/* A kick only ever brings the timer forward; "ignore_ce" and check_interval 0 start nothing. */
static void timer_kick_and_start(struct ktest *t)
{
	mce_cfg_saver saved;
	struct timer_list *tm = this_cpu_ptr(&mce_timer);
	unsigned long flags, saved_interval = check_interval;

	local_irq_save(flags);
	(void)del_timer(tm);
	mce_start_timer(tm);
	KEXPECT_TRUE(t, timer_pending(tm));
	KEXPECT_EQ(t, this_cpu_read(mce_next_interval), check_interval * 250);
	unsigned long far = tm->expires;

	mce_timer_kick(500);
	KEXPECT_EQ(t, this_cpu_read(mce_next_interval), 500ul);
	KEXPECT_TRUE(t, time_before(tm->expires, far));
	unsigned long near = tm->expires;
	mce_timer_kick(5000); /* later than the current expiry: nothing moves */
	KEXPECT_EQ(t, tm->expires, near);
	KEXPECT_EQ(t, this_cpu_read(mce_next_interval), 500ul);

	static const struct {
		bool ignore_ce;
		unsigned long interval;
	} off[] = { { true, 300 }, { false, 0 } };
	for (const auto &o : off) {
		(void)del_timer(tm);
		mca_cfg.ignore_ce = o.ignore_ce;
		check_interval = o.interval;
		mce_start_timer(tm);
		KEXPECT_FALSE(t, timer_pending(tm));
	}
	mca_cfg.ignore_ce = saved.cfg.ignore_ce;
	check_interval = saved_interval;
	mce_start_timer(tm);
	local_irq_restore(flags);
}

static void kick_soon(void *)
{
	mce_timer_kick(2);
}

/* Back to the configured pace after a kick (the interval would climb back only slowly). */
static void restart_timer_here(void *)
{
	unsigned long flags;

	local_irq_save(flags);
	(void)del_timer(this_cpu_ptr(&mce_timer));
	mce_start_timer(this_cpu_ptr(&mce_timer));
	local_irq_restore(flags);
}

static bool timer_armed_on(unsigned int cpu)
{
	struct timer_list *tm = &per_cpu(mce_timer, cpu);
	return timer_pending(tm) && (tm->flags & TIMER_CPUMASK) == cpu;
}

/* Waits (bounded) until CPU cpu has run a polling round after `since`. */
static bool wait_for_poll_on(unsigned int cpu, unsigned int since)
{
	for (int i = 0; i < 1000 && READ_ONCE(per_cpu(mce_poll_count, cpu)) == since; i++)
		msleep(10);
	return READ_ONCE(per_cpu(mce_poll_count, cpu)) != since;
}

/*
 * Taking a CPU down stops its polling timer (no round runs there while it is away); bringing it
 * back starts the timer again, pinned to that CPU at the full interval, and a kick there makes
 * the round run on that CPU.
 */
static void timer_follows_cpu_hotplug(struct ktest *t)
{
	const unsigned int victim = 2;

	if (num_online_cpus() < 4 || !cpu_online(victim)) {
		pr_info("ktest:     needs 4 CPUs\n");
		return;
	}
	KEXPECT_TRUE(t, timer_armed_on(victim));

	KASSERT_EQ(t, remove_cpu(victim), 0);
	KEXPECT_FALSE(t, timer_pending(&per_cpu(mce_timer, victim)));
	unsigned int polls = per_cpu(mce_poll_count, victim);
	msleep(300);
	KEXPECT_EQ(t, per_cpu(mce_poll_count, victim), polls);

	KASSERT_EQ(t, add_cpu(victim), 0);
	KEXPECT_TRUE(t, timer_armed_on(victim));
	KEXPECT_EQ(t, per_cpu(mce_next_interval, victim), check_interval * 250);

	/* The poll counter is per CPU: it moves only where the round ran. */
	polls = READ_ONCE(per_cpu(mce_poll_count, victim));
	KASSERT_EQ(t, smp_call_function_single((int)victim, kick_soon, nullptr, 1), 0);
	KEXPECT_TRUE(t, wait_for_poll_on(victim, polls));
	KEXPECT_TRUE(t, timer_armed_on(victim));
	KEXPECT_EQ(t, smp_call_function_single((int)victim, restart_timer_here, nullptr, 1), 0);
}

KTEST_SUITE(mce_timer, KTEST_CASE(timer_round_interval_rule), KTEST_CASE(timer_kick_and_start),
	    KTEST_CASE(timer_follows_cpu_hotplug));

/* Injected errors: through the bank registers of the injection record, polled or raised. */

static struct {
	int seen;
	struct mce last;
} decoded;

static int inject_decoder(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *m = (struct mce *)data;
	if (m->bank == 1 && m->addr == 0x7654000) {
		decoded.last = *m;
		WRITE_ONCE(decoded.seen, decoded.seen + 1);
	}
	return NOTIFY_DONE;
}

static void inject_into_bank1(u64 status, u64 mcgstatus)
{
	struct mce *inj = this_cpu_ptr(&injectm);
	unsigned long flags;

	local_irq_save(flags);
	memset(inj, 0, sizeof(*inj));
	inj->bank = 1;
	inj->status = status;
	inj->mcgstatus = mcgstatus;
	inj->addr = 0x7654000;
	inj->finished = 1;
	local_irq_restore(flags);
}

static void inject_clear(void)
{
	struct mce *inj = this_cpu_ptr(&injectm);
	unsigned long flags;

	local_irq_save(flags);
	inj->finished = 0;
	memset(inj, 0, sizeof(*inj));
	local_irq_restore(flags);
}

/*
 * A corrected error put into bank 1 is found by the next polling round (kicked to run at once),
 * goes through the record pool and the drain work to the decoder chain with its bank, status,
 * address and CPU, and the bank is cleared.
 */
static void injected_corrected_error_reaches_decoders(struct ktest *t)
{
	struct notifier_block nb = { inject_decoder, nullptr, MCE_PRIO_EDAC };
	const u64 status = VAL | EN | ADDRV | 0x0135;

	KASSERT_TRUE(t, mce_available(&cpu_data(smp_processor_id())));
	mce_gen_pool_reset_for_test();
	decoded.seen = 0;
	KASSERT_EQ(t, mce_register_decode_chain(&nb), 0);

	unsigned int polls = this_cpu_read(mce_poll_count);
	inject_into_bank1(status, 0);
	KASSERT_EQ(t, smp_call_function_single(0, kick_soon, nullptr, 1), 0);
	bool polled = wait_for_poll_on(0, polls);
	for (int i = 0; i < 1000 && !READ_ONCE(decoded.seen); i++) {
		mce_flush_work();
		msleep(10);
	}
	KEXPECT_EQ(t, this_cpu_ptr(&injectm)->status, 0ul);
	inject_clear();
	restart_timer_here(nullptr);
	mce_flush_work();
	mce_unregister_decode_chain(&nb);

	KEXPECT_TRUE(t, polled);
	KASSERT_EQ(t, decoded.seen, 1);
	KEXPECT_EQ(t, (int)decoded.last.bank, 1);
	KEXPECT_EQ(t, decoded.last.status, status);
	KEXPECT_EQ(t, decoded.last.addr, 0x7654000ul);
	KEXPECT_EQ(t, decoded.last.extcpu, 0u);
	KEXPECT_EQ(t, (int)decoded.last.severity, (int)MCE_KEEP_SEVERITY);
	KEXPECT_TRUE(t, mce_gen_pool_empty());
	mce_need_notify = 0;
}

/*
 * An uncorrected, context-corrupting error raised as a machine-check exception goes the panic
 * path. With the debug switch "fake_panic" the path reports the record and returns instead of
 * stopping the machine; the real panic is checked by the monitor-injection boot test.
 */
static void injected_fatal_exception_takes_panic_path(struct ktest *t)
{
	const char *fake = "mce: [Hardware Error]: Fake kernel panic: Fatal local machine check";
	const char *record = "mce: [Hardware Error]: CPU 0: Machine Check Exception: 5 Bank 1: b200000000007654";
	int fakes = text_log_count(fake), records = text_log_count(record);
	unsigned int exceptions = this_cpu_read(mce_exception_count);
	unsigned long flags;

	KASSERT_TRUE(t, machine_check_vector == do_machine_check);
	mce_gen_pool_reset_for_test();
	inject_into_bank1(VAL | UC | EN | PCC | 0x7654, MCIP | RIPV);
	mce_set_fake_panic(1);
	local_irq_save(flags);
	__asm__ __volatile__("int $18" ::: "memory");
	local_irq_restore(flags);
	mce_set_fake_panic(0);
	u64 left = this_cpu_ptr(&injectm)->mcgstatus;
	inject_clear();
	mce_flush_work();
	mce_gen_pool_reset_for_test();

	KEXPECT_EQ(t, this_cpu_read(mce_exception_count), exceptions + 1);
	KEXPECT_EQ(t, text_log_count(fake), fakes + 1);
	KEXPECT_GE(t, text_log_count(record), records + 1);
	KEXPECT_EQ(t, left, 0ul); /* the handler cleared MCG_STATUS on its way out */
	mce_need_notify = 0;
}

KTEST_SUITE(mce_inject, KTEST_CASE(injected_corrected_error_reaches_decoders),
	    KTEST_CASE(injected_fatal_exception_takes_panic_path));

/*
 * With "mce_test_wait_injection" on the command line the test image waits, once the initcalls
 * ran, for a machine check that a boot scenario injects through QEMU's monitor; the scenario
 * judges the panic that follows. Without an injection the boot goes on after the wait.
 */
static int __init mce_test_wait_injection(void)
{
	const char *cmdline = saved_command_line;
	const size_t len = sizeof("mce_test_wait_injection") - 1;
	bool wanted = false;

	for (const char *p = cmdline; p && (p = strstr(p, "mce_test_wait_injection")); p++)
		wanted |= (p == cmdline || p[-1] == ' ') && (p[len] == '\0' || p[len] == ' ');
	if (!wanted)
		return 0;
	pr_info("mce-test: waiting for an injected machine check\n");
	for (int i = 0; i < 30000; i++)
		mdelay(1);
	pr_info("mce-test: no machine check arrived\n");
	return 0;
}
late_initcall(mce_test_wait_injection);
