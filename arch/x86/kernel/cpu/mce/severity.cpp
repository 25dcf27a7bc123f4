/* Machine-check severity grading: the Intel pattern table and the AMD decision list. */
#include <asm/mce.h>
#include <asm/processor.h>
#include <asm/extable.h>
#include <asm/cpu.h>
#include <quarn/kernel.h>

namespace {

/* Row conditions; zero always means "any". */
enum : u8 { SER_REQUIRED = 1, NO_SER = 2 };
enum : u8 { EXCP_CONTEXT = 1, NO_EXCP = 2 };

struct severity {
	u64 mask;
	u64 result;
	u8 sev;
	u8 mcgmask;
	u8 mcgres;
	u8 ser;
	u8 context;
	u8 excp;
	u8 covered;
	u8 cpu_model;
	u8 cpu_minstepping;
	u8 bank_lo;
	u8 bank_hi;
	const char *msg;
};

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC,
	      S = MCI_STATUS_S, AR = MCI_STATUS_AR, DEFERRED = MCI_STATUS_DEFERRED,
	      POISON = MCI_STATUS_POISON;
constexpr u8 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;

constexpr severity row(u64 mask, u64 result, int sev, const char *msg, u8 ser = 0, u8 context = 0,
		       u8 excp = 0, u8 mcgmask = 0, u8 mcgres = 0)
{
	return severity{ mask, result, (u8)sev, mcgmask, mcgres, ser, context, excp, 0, 0, 0, 0, 0, msg };
}

constexpr u64 AR_MASK = OVER | UC | MISCV | ADDRV | S | AR | MCACOD;
constexpr u64 AR_BITS = UC | MISCV | ADDRV | S | AR;

severity severities[] = {
	row(VAL, 0, MCE_NO_SEVERITY, "Invalid"),
	row(EN, 0, MCE_NO_SEVERITY, "Not enabled", 0, 0, EXCP_CONTEXT),
	row(PCC, PCC, MCE_PANIC_SEVERITY, "Processor context corrupt"),
	row(0, 0, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler", 0, 0, EXCP_CONTEXT, MCIP, 0),
	row(0, 0, MCE_PANIC_SEVERITY, "Neither restart nor error IP", 0, 0, EXCP_CONTEXT, RIPV | EIPV, 0),
	row(0, 0, MCE_PANIC_SEVERITY, "In kernel and no restart IP", 0, IN_KERNEL, EXCP_CONTEXT, RIPV, 0),
	row(0, 0, MCE_PANIC_SEVERITY, "In kernel and no restart IP", 0, IN_KERNEL_RECOV, EXCP_CONTEXT,
	    RIPV, 0),
	row(UC | DEFERRED | POISON, DEFERRED, MCE_DEFERRED_SEVERITY, "Deferred error", NO_SER),
	row(UC, 0, MCE_KEEP_SEVERITY, "Corrected error", NO_SER),
	row(UC | AR | 0xeff0, UC | 0xc0, MCE_AO_SEVERITY, "Action optional: memory scrubbing error",
	    SER_REQUIRED),
	row(UC | AR | MCACOD, UC | 0x17a, MCE_AO_SEVERITY,
	    "Action optional: last level cache writeback error", SER_REQUIRED),
	severity{ UC | MISCV | ADDRV | 0xffffeff0, MISCV | ADDRV | 0x001000c0, MCE_AO_SEVERITY, 0, 0,
		  SER_REQUIRED, 0, 0, 0, 0x55, 4, 13, 18, "Uncorrected Patrol Scrub Error" },
	row(UC | S | AR, UC, MCE_UCNA_SEVERITY, "Uncorrected no action required", SER_REQUIRED),
	row(OVER | UC | S | AR, UC | AR, MCE_PANIC_SEVERITY, "Illegal combination (UCNA with AR=1)",
	    SER_REQUIRED),
	row(S, 0, MCE_KEEP_SEVERITY, "Non signalled machine check", SER_REQUIRED),
	row(OVER | UC | S | AR, OVER | UC | S | AR, MCE_PANIC_SEVERITY, "Action required with lost events",
	    SER_REQUIRED),
	row(OVER | UC | MISCV | ADDRV | S | AR, UC | MISCV | ADDRV | S | AR, MCE_KEEP_SEVERITY,
	    "Action required but unaffected thread is continuable", SER_REQUIRED, 0, 0, RIPV | EIPV, RIPV),
	row(AR_MASK, AR_BITS | 0x134, MCE_AR_SEVERITY,
	    "Action required: data load in error recoverable area of kernel", SER_REQUIRED, IN_KERNEL_RECOV),
	row(AR_MASK, AR_BITS | 0x134, MCE_AR_SEVERITY, "Action required: data load error in a user process",
	    SER_REQUIRED, IN_USER),
	row(AR_MASK, AR_BITS | 0x150, MCE_AR_SEVERITY,
	    "Action required: instruction fetch error in a user process", SER_REQUIRED, IN_USER),
	row(AR_MASK, AR_BITS | 0x134, MCE_PANIC_SEVERITY, "Data load in unrecoverable area of kernel",
	    SER_REQUIRED, IN_KERNEL),
	row(AR_MASK, AR_BITS | 0x150, MCE_PANIC_SEVERITY, "Instruction fetch error in kernel", SER_REQUIRED,
	    IN_KERNEL),
	row(OVER | UC | S | AR, UC | S | AR, MCE_PANIC_SEVERITY, "Action required: unknown MCACOD",
	    SER_REQUIRED),
	row(OVER | UC | S | AR, UC | S, MCE_SOME_SEVERITY, "Action optional: unknown MCACOD", SER_REQUIRED),
	row(OVER | UC | S | AR, OVER | UC | S, MCE_SOME_SEVERITY, "Action optional with lost events",
	    SER_REQUIRED),
	row(OVER | UC, OVER | UC, MCE_PANIC_SEVERITY, "Overflowed uncorrected"),
	row(UC, UC, MCE_UC_SEVERITY, "Uncorrected"),
	row(0, 0, MCE_SOME_SEVERITY, "No match"),
};
static_assert(ARRAY_SIZE(severities) == 28);

int error_context(const struct mce *m)
{
	if ((m->cs & 3) == 3)
		return IN_USER;
	if ((m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) == (MCG_STATUS_RIPV | MCG_STATUS_EIPV) &&
	    ex_has_fault_handler((unsigned long)m->ip))
		return IN_KERNEL_RECOV;
	return IN_KERNEL;
}

bool row_matches(const severity &s, const struct mce *m, int ctx, u8 excp)
{
	if ((m->status & s.mask) != s.result)
		return false;
	if ((m->mcgstatus & s.mcgmask) != s.mcgres)
		return false;
	if (s.ser == SER_REQUIRED && !mca_cfg.ser)
		return false;
	if (s.ser == NO_SER && mca_cfg.ser)
		return false;
	if (s.context && s.context != ctx)
		return false;
	if (s.excp && s.excp != excp)
		return false;
	if (s.cpu_model && boot_cpu_data.x86_model != s.cpu_model)
		return false;
	if (s.cpu_minstepping && boot_cpu_data.x86_stepping < s.cpu_minstepping)
		return false;
	if (s.bank_lo && (m->bank < s.bank_lo || m->bank > s.bank_hi))
		return false;
	return true;
}

} // namespace

int mce_severity_intel(struct mce *m, int tolerant, const char **msg, bool is_excp)
{
	int ctx = error_context(m);
	u8 excp = is_excp ? EXCP_CONTEXT : NO_EXCP;

	for (severity &s : severities) {
		if (!row_matches(s, m, ctx, excp))
			continue;
		if (msg)
			*msg = s.msg;
		s.covered = 1;
		if (s.sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL && tolerant < 1)
			return MCE_PANIC_SEVERITY;
		return s.sev;
	}
	/* The last row matches everything. */
	return MCE_SOME_SEVERITY;
}

int mce_severity_amd(struct mce *m, int tolerant, const char **msg, bool is_excp)
{
	int ctx = error_context(m);

	if (ctx == IN_KERNEL) {
		if (m->status & (MCI_STATUS_PCC | MCI_STATUS_UC))
			return MCE_PANIC_SEVERITY;
		return (m->status & MCI_STATUS_DEFERRED) ? MCE_DEFERRED_SEVERITY : MCE_KEEP_SEVERITY;
	}
	if (m->status & MCI_STATUS_PCC)
		return MCE_PANIC_SEVERITY;
	if (m->status & MCI_STATUS_UC) {
		if (!mce_flags.overflow_recov)
			return (m->status & MCI_STATUS_OVER) ? MCE_PANIC_SEVERITY : MCE_UC_SEVERITY;
		if (!mce_flags.smca)
			return MCE_AR_SEVERITY;
		if (mce_flags.succor) {
			u64 config;
			if (!rdmsrl_safe(smca_config_reg(m->bank), &config))
				return MCE_AR_SEVERITY;
		}
		return MCE_PANIC_SEVERITY;
	}
	return (m->status & MCI_STATUS_DEFERRED) ? MCE_DEFERRED_SEVERITY : MCE_KEEP_SEVERITY;
}

mce_severity_fn mce_severity = mce_severity_intel;

void mcheck_vendor_init_severity(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON)
		mce_severity = mce_severity_amd;
}

unsigned int mce_severity_rows(void) { return ARRAY_SIZE(severities); }

const char *mce_severity_row_msg(unsigned int row)
{
	return row < ARRAY_SIZE(severities) ? severities[row].msg : nullptr;
}

unsigned int mce_severity_row_covered(unsigned int row)
{
	return row < ARRAY_SIZE(severities) ? severities[row].covered : 0;
}

void mce_severity_clear_coverage(void)
{
	for (severity &s : severities)
		s.covered = 0;
}
