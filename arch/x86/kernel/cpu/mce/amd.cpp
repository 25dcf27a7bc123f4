/* AMD and Hygon machine-check extensions: scalable-MCA bank types, error thresholding, deferred errors. */
#include "internal.h"
#include "amd.h"
#include <asm/mce.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <quarn/kernel.h>
#include <quarn/kstrtox.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/topology.h>
#include "../cpu.h"

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

namespace {

struct smca_name {
	const char *name;
	const char *long_name;
};

constexpr smca_name smca_names[N_SMCA_BANK_TYPES] = {
	[SMCA_LS] = { "load_store", "Load Store Unit" },
	[SMCA_LS_V2] = { "load_store", "Load Store Unit" },
	[SMCA_IF] = { "insn_fetch", "Instruction Fetch Unit" },
	[SMCA_L2_CACHE] = { "l2_cache", "L2 Cache" },
	[SMCA_DE] = { "decode_unit", "Decode Unit" },
	[SMCA_RESERVED] = { "reserved", "Reserved" },
	[SMCA_EX] = { "execution_unit", "Execution Unit" },
	[SMCA_FP] = { "floating_point", "Floating Point Unit" },
	[SMCA_L3_CACHE] = { "l3_cache", "L3 Cache" },
	[SMCA_CS] = { "coherent_slave", "Coherent Slave" },
	[SMCA_CS_V2] = { "coherent_slave", "Coherent Slave" },
	[SMCA_PIE] = { "pie", "Power, Interrupts, etc." },
	[SMCA_UMC] = { "umc", "Unified Memory Controller" },
	[SMCA_PB] = { "param_block", "Parameter Block" },
	[SMCA_PSP] = { "psp", "Platform Security Processor" },
	[SMCA_PSP_V2] = { "psp", "Platform Security Processor" },
	[SMCA_SMU] = { "smu", "System Management Unit" },
	[SMCA_SMU_V2] = { "smu", "System Management Unit" },
	[SMCA_MP5] = { "mp5", "Microprocessor 5 Unit" },
	[SMCA_NBIO] = { "nbio", "Northbridge IO Unit" },
	[SMCA_PCIE] = { "pcie", "PCI Express Unit" },
};

constexpr u32 hwid_mcatype(u32 hwid, u32 mcatype) { return hwid << 16 | mcatype; }

const char *const th_names[] = { "load_store", "insn_fetch", "combined_unit",
				 "decode_unit", "northbridge", "execution_unit" };
const char *const smca_umc_block_names[] = { "dram_ecc", "misc_umc" };

} // namespace

struct smca_hwid smca_hwid_mcatypes[] = {
	{ SMCA_RESERVED, hwid_mcatype(0x00, 0x0), 0x0, 0 },
	{ SMCA_LS, hwid_mcatype(0xb0, 0x0), 0x1fffff, 0 },
	{ SMCA_LS_V2, hwid_mcatype(0xb0, 0x10), 0xffffff, 0 },
	{ SMCA_IF, hwid_mcatype(0xb0, 0x1), 0x3fff, 0 },
	{ SMCA_L2_CACHE, hwid_mcatype(0xb0, 0x2), 0xf, 0 },
	{ SMCA_DE, hwid_mcatype(0xb0, 0x3), 0x1ff, 0 },
	{ SMCA_EX, hwid_mcatype(0xb0, 0x5), 0xfff, 0 },
	{ SMCA_FP, hwid_mcatype(0xb0, 0x6), 0x7f, 0 },
	{ SMCA_L3_CACHE, hwid_mcatype(0xb0, 0x7), 0xff, 0 },
	{ SMCA_CS, hwid_mcatype(0x2e, 0x0), 0x1ff, 0 },
	{ SMCA_PIE, hwid_mcatype(0x2e, 0x1), 0x1f, 0 },
	{ SMCA_CS_V2, hwid_mcatype(0x2e, 0x2), 0x3fff, 0 },
	{ SMCA_UMC, hwid_mcatype(0x96, 0x0), 0xff, 0 },
	{ SMCA_PB, hwid_mcatype(0x05, 0x0), 0x1, 0 },
	{ SMCA_PSP, hwid_mcatype(0xff, 0x0), 0x1, 0 },
	{ SMCA_PSP_V2, hwid_mcatype(0xff, 0x1), 0x3ffff, 0 },
	{ SMCA_SMU, hwid_mcatype(0x01, 0x0), 0x1, 0 },
	{ SMCA_SMU_V2, hwid_mcatype(0x01, 0x1), 0x7ff, 0 },
	{ SMCA_MP5, hwid_mcatype(0x01, 0x2), 0x3ff, 0 },
	{ SMCA_NBIO, hwid_mcatype(0x18, 0x0), 0x1f, 0 },
	{ SMCA_PCIE, hwid_mcatype(0x46, 0x0), 0x1f, 0 },
};

struct smca_bank smca_banks[MAX_NR_BANKS];

DEFINE_PER_CPU(u32, bank_map);
DEFINE_PER_CPU(u32, smca_misc_banks_map);
DEFINE_PER_CPU(struct threshold_bank *[MAX_NR_BANKS], threshold_banks);
bool thresholding_irq_en;

const char *smca_get_long_name(enum smca_bank_types t)
{
	if ((unsigned int)t >= N_SMCA_BANK_TYPES)
		return nullptr;
	return smca_names[t].long_name;
}

enum smca_bank_types smca_get_bank_type(unsigned int bank)
{
	if (bank >= MAX_NR_BANKS || !smca_banks[bank].hwid)
		return N_SMCA_BANK_TYPES;
	return smca_banks[bank].hwid->bank_type;
}

/* Identifies a bank from its IPID high half; returns the row or null. */
struct smca_hwid *smca_find_hwid(u32 ipid_high)
{
	u32 key = hwid_mcatype(ipid_high & 0xfff, (ipid_high >> 16) & 0xffff);

	for (struct smca_hwid &h : smca_hwid_mcatypes)
		if (h.hwid_mcatype == key)
			return &h;
	return nullptr;
}

static void smca_set_misc_banks_map(unsigned int bank, unsigned int cpu)
{
	u64 config, misc;

	if (rdmsrl_safe(smca_config_reg((int)bank), &config) || !(config & 1))
		return;
	if (rdmsrl_safe(smca_misc_reg((int)bank), &misc))
		return;
	if ((u32)misc & 0xff000000)
		this_cpu_write(smca_misc_banks_map, this_cpu_read(smca_misc_banks_map) | BIT(bank));
}

static void smca_configure(unsigned int bank, unsigned int cpu)
{
	u64 config, ipid;

	if (!rdmsrl_safe(smca_config_reg((int)bank), &config)) {
		/* Report deferred errors through their own registers and interrupt. */
		config |= BIT_ULL(32);
		if ((config & BIT_ULL(5)) && !(config & (BIT_ULL(37) | BIT_ULL(38))))
			config |= BIT_ULL(37);
		(void)wrmsrl_safe(smca_config_reg((int)bank), config);
	}
	smca_set_misc_banks_map(bank, cpu);

	if (smca_banks[bank].hwid && smca_banks[bank].hwid->hwid_mcatype != 0)
		return;
	if (rdmsrl_safe(smca_ipid_reg((int)bank), &ipid)) {
		pr_warn("Failed to read MCA_IPID for bank %d\n", bank);
		return;
	}
	struct smca_hwid *h = smca_find_hwid((u32)(ipid >> 32));
	if (h) {
		smca_banks[bank].hwid = h;
		smca_banks[bank].id = (u32)ipid;
		smca_banks[bank].sysfs_id = h->count++;
	}
}

u32 get_block_address(u32 cur_addr, u32 low, u32 high, unsigned int bank, unsigned int block,
		      unsigned int cpu)
{
	if (bank >= per_cpu(mce_num_banks, cpu) || block >= NR_BLOCKS)
		return 0;
	if (mce_flags.smca) {
		if (!block)
			return smca_misc_reg((int)bank);
		if (per_cpu(smca_misc_banks_map, cpu) & BIT(bank))
			return smca_misc_n_reg((int)bank, (int)block);
		return 0;
	}
	if (!block)
		return msr_ops.misc((int)bank);
	if (block == 1) {
		u32 ptr = (low & MASK_BLKPTR_LO) >> 21;
		return ptr ? MCG_XBLK_ADDR + ptr : 0;
	}
	return cur_addr + 1;
}

/*
 * Re-programs a block's MISC register on the current CPU: counter preset, LVT offset,
 * interrupt type and count enable, as the restart request asks.
 */
void threshold_restart_bank(struct thresh_restart *tr)
{
	u64 v;
	u32 lo, hi;

	if (rdmsrl_safe(tr->b->address, &v))
		return;
	lo = (u32)v;
	hi = (u32)(v >> 32);

	if (tr->b->threshold_limit < (hi & THRESHOLD_MAX))
		tr->reset = 1;
	if (tr->reset) {
		hi = (hi & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) | (THRESHOLD_MAX - tr->b->threshold_limit);
	} else if (tr->old_limit) {
		u32 new_count = (hi & THRESHOLD_MAX) + tr->old_limit - tr->b->threshold_limit;
		hi = (hi & ~MASK_ERR_COUNT_HI) | (new_count & THRESHOLD_MAX);
	}
	hi &= ~MASK_INT_TYPE_HI;

	if (tr->b->interrupt_capable) {
		if (tr->set_lvt_off && lvt_off_valid(tr->b, tr->lvt_off, lo, hi)) {
			hi &= ~MASK_LVTOFF_HI;
			hi |= (u32)tr->lvt_off << 20;
		}
		if (tr->b->interrupt_enable)
			hi |= INT_TYPE_APIC;
	}
	hi |= MASK_COUNT_EN_HI;
	(void)wrmsrl_safe(tr->b->address, (u64)hi << 32 | lo);
}

bool lvt_off_valid(struct threshold_block *b, int apic, u32 lo, u32 hi)
{
	int msr = (int)((hi & MASK_LVTOFF_HI) >> 20);

	if (apic < 0) {
		pr_err("[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, block %d (MSR%08X=0x%x%08x)",
		       b->cpu, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	if (apic != msr) {
		/* The field is reserved with scalable MCA; the offset comes from elsewhere. */
		if (mce_flags.smca)
			return false;
		pr_err("[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, block %d (MSR%08X=0x%x%08x)",
		       b->cpu, apic, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	return true;
}

static int setup_threshold_lvt(int offset, int new_offset)
{
	if (offset < 0 && !setup_APIC_eilvt((u8)new_offset, THRESHOLD_APIC_VECTOR, APIC_EILVT_MSG_FIX, 0))
		offset = new_offset;
	if (offset == new_offset)
		thresholding_irq_en = true;
	return offset;
}

int prepare_threshold_block(unsigned int bank, unsigned int block, u32 addr, int offset, u32 misc_high)
{
	struct threshold_block b;
	struct thresh_restart tr;
	int new_offset;

	if (!block)
		this_cpu_write(bank_map, this_cpu_read(bank_map) | BIT(bank));

	memset(&b, 0, sizeof(b));
	b.cpu = (unsigned int)smp_processor_id();
	b.bank = bank;
	b.block = block;
	b.address = addr;
	b.interrupt_capable = lvt_interrupt_supported(bank, misc_high);
	if (!b.interrupt_capable)
		goto done;

	b.interrupt_enable = 1;
	if (mce_flags.smca) {
		u64 v;
		if (rdmsrl_safe(MSR_CU_DEF_ERR, &v))
			return offset;
		new_offset = (int)(((u32)v & SMCA_THR_LVT_OFF) >> 12);
	} else {
		new_offset = (int)((misc_high & MASK_LVTOFF_HI) >> 20);
	}
	offset = setup_threshold_lvt(offset, new_offset);

done:
	b.threshold_limit = THRESHOLD_MAX;
	memset(&tr, 0, sizeof(tr));
	tr.b = &b;
	tr.set_lvt_off = 1;
	tr.lvt_off = offset;
	threshold_restart_bank(&tr);
	return offset;
}

/* Some parts count errors that are not errors: turn their counters off. */
static void disable_err_thresholding(struct cpuinfo_x86 *c, unsigned int bank)
{
	u32 regs[2];
	unsigned int n = 0;
	u64 hwcr;
	bool need_toggle;

	if (c->x86 == 0x15 && bank == 4) {
		regs[n++] = 0x413;
		regs[n++] = 0xc0000408;
	} else if (c->x86 == 0x17 && c->x86_model >= 0x10 && c->x86_model <= 0x2f &&
		   smca_get_bank_type(bank) == SMCA_IF) {
		regs[n++] = msr_ops.misc((int)bank);
	} else {
		return;
	}

	if (rdmsrl_safe(MSR_K7_HWCR, &hwcr))
		return;
	need_toggle = !(hwcr & BIT_ULL(18));
	if (need_toggle)
		(void)wrmsrl_safe(MSR_K7_HWCR, hwcr | BIT_ULL(18));
	for (unsigned int i = 0; i < n; i++) {
		u64 v;
		if (!rdmsrl_safe(regs[i], &v))
			(void)wrmsrl_safe(regs[i], v & ~BIT_ULL(62));
	}
	if (need_toggle)
		(void)wrmsrl_safe(MSR_K7_HWCR, hwcr);
}

static void deferred_error_interrupt_enable(void)
{
	u64 v;
	u32 low;
	int def_offset;

	if (rdmsrl_safe(MSR_CU_DEF_ERR, &v))
		return;
	low = (u32)v;
	def_offset = (int)((low & MASK_DEF_LVTOFF) >> 4);
	if (!def_offset) {
		pr_err("[Firmware Bug]: Your BIOS is not setting up LVT offset 0x2 for deferred error IRQs correctly.\n");
		def_offset = DEF_LVT_OFF;
	}
	if (!setup_APIC_eilvt((u8)def_offset, DEFERRED_ERROR_VECTOR, APIC_EILVT_MSG_FIX, 0))
		deferred_error_int_vector = amd_deferred_error_interrupt;
	if (!mce_flags.smca)
		low = (low & ~MASK_DEF_INT_TYPE) | DEF_INT_TYPE_APIC;
	(void)wrmsrl_safe(MSR_CU_DEF_ERR, (v & ~0xffffffffULL) | low);
}

void mce_amd_feature_init(struct cpuinfo_x86 *c)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	int offset = -1;

	for (unsigned int bank = 0; bank < this_cpu_read(mce_num_banks); bank++) {
		u32 address = 0, low = 0;

		if (mce_flags.smca)
			smca_configure(bank, cpu);
		disable_err_thresholding(c, bank);

		for (unsigned int block = 0; block < NR_BLOCKS; block++) {
			u64 v;
			address = get_block_address(address, low, 0, bank, block, cpu);
			if (!address || rdmsrl_safe(address, &v))
				break;
			low = (u32)v;
			u32 high = (u32)(v >> 32);
			if (!(high & MASK_VALID_HI) || !(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
				continue;
			offset = prepare_threshold_block(bank, block, address, offset, high);
		}
	}
	if (mce_flags.succor)
		deferred_error_interrupt_enable();
}

bool amd_filter_mce(struct mce *m)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	/* These parts report a spurious instruction-fetch error that is no error at all. */
	if (c->x86 == 0x17 && c->x86_model >= 0x10 && c->x86_model <= 0x2f &&
	    smca_get_bank_type(m->bank) == SMCA_IF && ((m->status >> 16) & 0x3f) == 10)
		return true;
	return false;
}

bool amd_mce_is_memory_error(struct mce *m)
{
	u8 xec = (u8)((m->status >> 16) & 0x1f);

	if (mce_flags.smca)
		return smca_get_bank_type(m->bank) == SMCA_UMC && xec == 0;
	return m->bank == 4 && xec == 0x8;
}

void __log_error(unsigned int bank, u64 status, u64 addr, u64 misc)
{
	struct mce m;

	mce_setup(&m);
	m.status = status;
	m.misc = misc;
	m.bank = (u8)bank;
	m.tsc = rdtsc();
	if (m.status & MCI_STATUS_ADDRV) {
		m.addr = addr;
		if (mce_flags.smca) {
			unsigned int lsb = smca_addr_lsb(m.addr);
			m.addr &= lsb <= 55 ? GENMASK_ULL(55, lsb) : 0;
		}
	}
	if (mce_flags.smca) {
		(void)rdmsrl_safe(smca_ipid_reg((int)bank), &m.ipid);
		if (m.status & MCI_STATUS_SYNDV)
			(void)rdmsrl_safe(smca_synd_reg((int)bank), &m.synd);
	}
	mce_log(&m);
}

/* Logs a bank if it holds an error; returns whether the error was a deferred one. */
static bool _log_error_bank(unsigned int bank, u32 msr_stat, u32 msr_addr, u64 misc)
{
	u64 status, addr = 0;

	status = rdmsrl(msr_stat);
	if (!(status & MCI_STATUS_VAL))
		return false;
	if (status & MCI_STATUS_ADDRV)
		addr = rdmsrl(msr_addr);
	__log_error(bank, status, addr, misc);
	wrmsrl(msr_stat, 0);
	return status & MCI_STATUS_DEFERRED;
}

void amd_deferred_error_interrupt(void)
{
	for (unsigned int bank = 0; bank < this_cpu_read(mce_num_banks); bank++) {
		bool deferred = _log_error_bank(bank, msr_ops.status((int)bank), msr_ops.addr((int)bank), 0);
		if (!mce_flags.smca)
			continue;
		/* Already logged from STATUS: do not report it a second time. */
		if (deferred)
			wrmsrl(smca_destat_reg((int)bank), 0);
		else
			(void)_log_error_bank(bank, smca_destat_reg((int)bank), smca_deaddr_reg((int)bank), 0);
	}
}

static void default_deferred_error_interrupt(void)
{
	pr_err("Unexpected deferred interrupt at vector %x\n", DEFERRED_ERROR_VECTOR);
}
void (*deferred_error_int_vector)(void) = default_deferred_error_interrupt;

static void log_and_reset_block(struct threshold_block *block)
{
	struct thresh_restart tr;
	u64 v;

	if (!block || rdmsrl_safe(block->address, &v))
		return;
	if (!((u32)(v >> 32) & MASK_OVERFLOW_HI))
		return;
	(void)_log_error_bank(block->bank, msr_ops.status((int)block->bank), msr_ops.addr((int)block->bank), v);
	memset(&tr, 0, sizeof(tr));
	tr.b = block;
	threshold_restart_bank(&tr);
}

void amd_threshold_interrupt(void)
{
	struct threshold_bank **bp = *this_cpu_ptr(&threshold_banks);
	u32 map = this_cpu_read(bank_map);

	for (unsigned int bank = 0; bank < this_cpu_read(mce_num_banks); bank++) {
		if (!(map & BIT(bank)) || !bp[bank] || !bp[bank]->blocks)
			continue;
		struct threshold_block *first = bp[bank]->blocks, *b;
		log_and_reset_block(first);
		list_for_each_entry(b, &first->miscj, miscj)
			log_and_reset_block(b);
	}
}

/* Threshold limits: clamped to 1..4095 and re-programmed keeping the count relative to it. */
u16 threshold_clamp_limit(u64 v)
{
	if (v > THRESHOLD_MAX)
		return THRESHOLD_MAX;
	return v ? (u16)v : 1;
}

int store_threshold_limit(struct threshold_block *b, const char *buf)
{
	unsigned long long v;
	struct thresh_restart tr;

	if (kstrtoull(buf, 0, &v))
		return -EINVAL;
	memset(&tr, 0, sizeof(tr));
	tr.old_limit = b->threshold_limit;
	b->threshold_limit = threshold_clamp_limit(v);
	tr.b = b;
	threshold_restart_bank(&tr);
	return 0;
}

unsigned int threshold_error_count(const struct threshold_block *b, u32 misc_high)
{
	return (misc_high & THRESHOLD_MAX) - (THRESHOLD_MAX - b->threshold_limit);
}

const char *get_name(unsigned int bank, struct threshold_block *b, char *buf, size_t size)
{
	enum smca_bank_types t;

	if (!mce_flags.smca) {
		if (b && bank == 4) {
			switch (b->address) {
			case 0x413: return "dram";
			case 0xc0000408: return "ht_links";
			case 0xc0000409: return "l3_cache";
			default:
				pr_warn("Funny MSR: 0x%08x\n", b->address);
				return "";
			}
		}
		/* Banks past the named ones are called by their number. */
		if (bank < ARRAY_SIZE(th_names))
			return th_names[bank];
		scnprintf(buf, size, "bank%u", bank);
		return buf;
	}

	t = smca_get_bank_type(bank);
	if (t >= N_SMCA_BANK_TYPES)
		return nullptr;
	if (b && t == SMCA_UMC)
		return b->block < ARRAY_SIZE(smca_umc_block_names) ? smca_umc_block_names[b->block] : nullptr;
	if (smca_banks[bank].hwid && smca_banks[bank].hwid->count == 1)
		return smca_names[t].name;
	scnprintf(buf, size, "%s_%x", smca_names[t].name, smca_banks[bank].sysfs_id);
	return buf;
}

/*
 * Threshold banks and blocks live in fixed pools: the per-CPU trees are built at CPU bring-up,
 * before any general allocator may be relied on.
 */
namespace {

constexpr unsigned int NR_TB = 64, NR_TBLK = 256;
struct threshold_bank tb_pool[NR_TB];
struct threshold_block tblk_pool[NR_TBLK];
u64 tb_used[NR_TB / 64];
u64 tblk_used[NR_TBLK / 64];
DEFINE_SPINLOCK(threshold_pool_lock); /* guards tb_used and tblk_used */

template <typename T, unsigned int N> T *pool_get(T (&pool)[N], u64 *used)
{
	spin_irqsave_guard g(&threshold_pool_lock);
	for (unsigned int i = 0; i < N; i++) {
		if (!(used[i / 64] & BIT_ULL(i % 64))) {
			used[i / 64] |= BIT_ULL(i % 64);
			memset(&pool[i], 0, sizeof(T));
			return &pool[i];
		}
	}
	return nullptr;
}

template <typename T, unsigned int N> void pool_put(T (&pool)[N], u64 *used, T *p)
{
	unsigned long i = (unsigned long)(p - pool);
	if (!p || i >= N)
		return;
	spin_irqsave_guard g(&threshold_pool_lock);
	used[i / 64] &= ~BIT_ULL(i % 64);
}

} // namespace

static void free_blocks(struct threshold_bank *tb)
{
	struct threshold_block *first = tb->blocks, *b, *tmp;

	if (!first)
		return;
	list_for_each_entry_safe(b, tmp, &first->miscj, miscj) {
		list_del(&b->miscj);
		pool_put(tblk_pool, tblk_used, b);
	}
	pool_put(tblk_pool, tblk_used, first);
	tb->blocks = nullptr;
}

static int allocate_threshold_blocks(unsigned int cpu, struct threshold_bank *tb, unsigned int bank,
				     unsigned int block, u32 address)
{
	struct threshold_block *b;
	u32 low, high;
	u64 v;
	int err;

	if (bank >= per_cpu(mce_num_banks, cpu) || block >= NR_BLOCKS)
		return 0;
	if (rdmsrl_safe_on_cpu(cpu, address, &v))
		return 0;
	low = (u32)v;
	high = (u32)(v >> 32);

	if (!(high & MASK_VALID_HI)) {
		if (block)
			goto recurse;
		return 0;
	}
	if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
		goto recurse;

	b = pool_get(tblk_pool, tblk_used);
	if (!b)
		return -ENOMEM;
	b->block = block;
	b->bank = bank;
	b->cpu = cpu;
	b->address = address;
	b->interrupt_capable = lvt_interrupt_supported(bank, high);
	b->interrupt_enable = b->interrupt_capable;
	b->threshold_limit = THRESHOLD_MAX;
	INIT_LIST_HEAD(&b->miscj);
	if (tb->blocks)
		list_add(&b->miscj, &tb->blocks->miscj);
	else
		tb->blocks = b;

recurse:
	address = get_block_address(address, low, high, bank, ++block, cpu);
	if (!address)
		return 0;
	err = allocate_threshold_blocks(cpu, tb, bank, block, address);
	return err;
}

/*
 * The northbridge record of the CPU's node, where bank 4 is shared. Machines without one (no
 * northbridge found, as on most virtual machines) keep bank 4 per CPU like the other banks.
 */
static struct threshold_bank **nb_bank4_slot(unsigned int cpu)
{
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id((int)cpu));

	return nb ? amd_nb_bank4_slot(nb) : nullptr;
}

static bool is_shared_bank(unsigned int bank)
{
	/* Scalable-MCA banks are all per CPU; before that, bank 4 belonged to the node. */
	return !mce_flags.smca && bank == 4;
}

int threshold_create_bank(unsigned int cpu, unsigned int bank)
{
	struct threshold_bank **bp = per_cpu(threshold_banks, cpu);
	struct threshold_bank **slot = is_shared_bank(bank) ? nb_bank4_slot(cpu) : nullptr;
	struct threshold_bank *tb;
	int err;

	if (slot && *slot) {
		tb = *slot;
		tb->cpus++;
		bp[bank] = tb;
		return 0;
	}

	tb = pool_get(tb_pool, tb_used);
	if (!tb)
		return -ENOMEM;
	if (slot) {
		tb->cpus = 1;
		*slot = tb;
	}
	err = allocate_threshold_blocks(cpu, tb, bank, 0, msr_ops.misc((int)bank));
	if (err) {
		free_blocks(tb);
		if (slot)
			*slot = nullptr;
		pool_put(tb_pool, tb_used, tb);
		return err;
	}
	bp[bank] = tb;
	return 0;
}

static void threshold_remove_bank(unsigned int cpu, unsigned int bank)
{
	struct threshold_bank **bp = per_cpu(threshold_banks, cpu);
	struct threshold_bank *tb = bp[bank];

	if (!tb)
		return;
	bp[bank] = nullptr;
	if (is_shared_bank(bank) && tb->cpus) {
		if (--tb->cpus)
			return; /* other CPUs of the node still hold it */
		struct threshold_bank **slot = nb_bank4_slot(cpu);
		if (slot)
			*slot = nullptr;
	}
	free_blocks(tb);
	pool_put(tb_pool, tb_used, tb);
}

int mce_threshold_remove_device(unsigned int cpu)
{
	for (unsigned int bank = 0; bank < per_cpu(mce_num_banks, cpu); bank++)
		if (per_cpu(bank_map, cpu) & BIT(bank))
			threshold_remove_bank(cpu, bank);
	return 0;
}

int mce_threshold_create_device(unsigned int cpu)
{
	for (unsigned int bank = 0; bank < per_cpu(mce_num_banks, cpu); bank++) {
		if (!(per_cpu(bank_map, cpu) & BIT(bank)))
			continue;
		if (per_cpu(threshold_banks, cpu)[bank])
			continue;
		int err = threshold_create_bank(cpu, bank);
		if (err) {
			mce_threshold_remove_device(cpu);
			return err;
		}
	}
	return 0;
}
