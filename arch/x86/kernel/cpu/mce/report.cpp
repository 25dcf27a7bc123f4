/* Machine-check reporting helpers: page retirement, the trigger program path and model quirks. */
#include "internal.h"
#include <asm/mce.h>
#include <asm/page_types.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/set_memory.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

char mce_helper[128];

/*
 * Takes a poisoned page out of the direct map so that speculation cannot touch it. The alias
 * address has bit 63 flipped: it is never a valid kernel address, so the decoding of the
 * faulting address cannot be reused by speculative loads.
 */
int set_mce_nospec(unsigned long pfn, bool unmap)
{
	unsigned long decoy_addr = ((pfn << PAGE_SHIFT) + page_offset_base) ^ BIT(63);
	int rc = unmap ? set_memory_np(decoy_addr, 1) : _set_memory_uc(decoy_addr, 1);

	if (rc)
		pr_warn("Could not invalidate pfn=0x%lx from 1:1 map\n", pfn);
	return rc;
}

/* Only part of the page is bad when the record gives a finer address granularity. */
static bool whole_page(struct mce *m)
{
	if (!mca_cfg.ser || !(m->status & MCI_STATUS_MISCV))
		return true;
	return mci_misc_addr_lsb(m->misc) >= PAGE_SHIFT;
}

void mce_unmap_kpfn(struct mce *m)
{
	(void)set_mce_nospec((unsigned long)(m->addr >> PAGE_SHIFT), whole_page(m));
}

int srao_decode_notifier(struct notifier_block *nb, unsigned long val, void *data)
{
	struct mce *m = (struct mce *)data;

	if (!m)
		return NOTIFY_DONE;
	if (mce_usable_address(m) && m->severity == MCE_AO_SEVERITY) {
		unsigned long pfn = (unsigned long)(m->addr >> PAGE_SHIFT);
		if (!memory_failure(pfn, 0))
			mce_unmap_kpfn(m);
	}
	return NOTIFY_OK;
}

/*
 * Stores the trigger program path: at most 127 bytes, cut at the first newline. A path written
 * with a trailing newline counts as consumed whole.
 */
ssize_t mce_set_trigger(const char *buf, size_t size)
{
	size_t len = size < sizeof(mce_helper) - 1 ? size : sizeof(mce_helper) - 1;
	char *p;

	memcpy(mce_helper, buf, len);
	mce_helper[len] = '\0';
	p = strchr(mce_helper, '\n');
	if (p)
		*p = '\0';
	len = strlen(mce_helper);
	return (ssize_t)(len + (p ? 1 : 0));
}

ssize_t mce_show_trigger(char *buf, size_t size)
{
	return scnprintf(buf, size, "%s\n", mce_helper);
}

/* Starting user programs needs processes; a set trigger path is kept for then. */
void mce_work_trigger(void)
{
}

/*
 * Sandy Bridge reports instruction-fetch errors in bank 0 without a valid IP although the
 * interrupted context is exact: take the IP from the registers.
 */
void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
	constexpr u64 mask = MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV |
			     MCI_STATUS_ADDRV | MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR | MCACOD;
	constexpr u64 want = MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV |
			     MCI_STATUS_S | MCI_STATUS_AR | 0x150;

	if (bank != 0)
		return;
	if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV))
		return;
	if ((m->status & mask) != want)
		return;
	m->mcgstatus |= MCG_STATUS_EIPV;
	if (regs) {
		m->ip = regs->ip;
		m->cs = (u8)regs->cs;
	}
}

/* Intel, AMD and Hygon share bank controls across a socket: leave them to the others. */
void vendor_disable_error_reporting(void)
{
	u8 v = boot_cpu_data.x86_vendor;
	struct mce_bank *banks = *this_cpu_ptr(&mce_banks_array);

	if (v == X86_VENDOR_INTEL || v == X86_VENDOR_AMD || v == X86_VENDOR_HYGON)
		return;
	for (unsigned int i = 0; i < this_cpu_read(mce_num_banks); i++)
		if (banks[i].init)
			mce_wrmsrl(msr_ops.ctl((int)i), 0);
}
