/* AMD machine-check extensions: scalable-MCA bank types and threshold blocks. */
#pragma once

#include <asm/mce.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <quarn/types.h>

enum smca_bank_types {
	SMCA_LS = 0,
	SMCA_LS_V2,
	SMCA_IF,
	SMCA_L2_CACHE,
	SMCA_DE,
	SMCA_RESERVED,
	SMCA_EX,
	SMCA_FP,
	SMCA_L3_CACHE,
	SMCA_CS,
	SMCA_CS_V2,
	SMCA_PIE,
	SMCA_UMC,
	SMCA_PB,
	SMCA_PSP,
	SMCA_PSP_V2,
	SMCA_SMU,
	SMCA_SMU_V2,
	SMCA_MP5,
	SMCA_NBIO,
	SMCA_PCIE,
	N_SMCA_BANK_TYPES
};

struct smca_hwid {
	enum smca_bank_types bank_type;
	u32 hwid_mcatype; /* hardware id << 16 | MCA type */
	u32 xec_bitmap;
	u8 count;         /* banks of this type found */
};

struct smca_bank {
	struct smca_hwid *hwid;
	u32 id;       /* low half of MCA_IPID */
	u8 sysfs_id;  /* instance among banks of the same type */
};

struct threshold_block {
	unsigned int block;
	unsigned int bank;
	unsigned int cpu;
	u32 address;
	u16 interrupt_enable;
	bool interrupt_capable;
	u16 threshold_limit;
	struct list_head miscj;
};

struct threshold_bank {
	struct threshold_block *blocks;
	unsigned int cpus; /* CPUs sharing a node-wide bank */
};

struct thresh_restart {
	struct threshold_block *b;
	int reset;
	int set_lvt_off;
	int lvt_off;
	u16 old_limit;
};

/* Threshold MISC register, high half. */
constexpr u32 THRESHOLD_MAX = 0xfff;
constexpr u32 MASK_ERR_COUNT_HI = 0x00000fff;
constexpr u32 MASK_OVERFLOW_HI = 0x00010000;
constexpr u32 MASK_INT_TYPE_HI = 0x00060000;
constexpr u32 INT_TYPE_APIC = 0x00020000;
constexpr u32 MASK_COUNT_EN_HI = 0x00080000;
constexpr u32 MASK_LVTOFF_HI = 0x00f00000;
constexpr u32 MASK_INT_P_HI = 0x10000000;
constexpr u32 MASK_LOCKED_HI = 0x20000000;
constexpr u32 MASK_CNTP_HI = 0x40000000;
constexpr u32 MASK_VALID_HI = 0x80000000;
constexpr u32 MASK_BLKPTR_LO = 0xff000000;
constexpr u32 MCG_XBLK_ADDR = 0xc0000400;
constexpr unsigned int NR_BLOCKS = 5;

/* Deferred-error control register. */
constexpr u32 MSR_CU_DEF_ERR = 0xc0000410;
constexpr u32 MASK_DEF_LVTOFF = 0x000000f0;
constexpr u32 MASK_DEF_INT_TYPE = 0x00000006;
constexpr u32 DEF_INT_TYPE_APIC = 0x2;
constexpr u32 SMCA_THR_LVT_OFF = 0xf000;
constexpr int DEF_LVT_OFF = 0x2;

constexpr u8 DEFERRED_ERROR_VECTOR = 0xf4;
constexpr u8 THRESHOLD_APIC_VECTOR = 0xf9;
constexpr u8 APIC_EILVT_MSG_FIX = 0;

/* Bank 4 can always interrupt; other banks say so in IntP. */
constexpr bool lvt_interrupt_supported(unsigned int bank, u32 misc_high)
{
	return bank == 4 || (misc_high & MASK_INT_P_HI);
}

extern struct smca_hwid smca_hwid_mcatypes[21];
extern struct smca_bank smca_banks[MAX_NR_BANKS];
extern bool thresholding_irq_en;
extern void (*deferred_error_int_vector)(void);
DECLARE_PER_CPU(u32, bank_map);
DECLARE_PER_CPU(u32, smca_misc_banks_map);
DECLARE_PER_CPU(struct threshold_bank *[MAX_NR_BANKS], threshold_banks);

const char *smca_get_long_name(enum smca_bank_types t);
enum smca_bank_types smca_get_bank_type(unsigned int bank);
struct smca_hwid *smca_find_hwid(u32 ipid_high);
u32 get_block_address(u32 cur_addr, u32 low, u32 high, unsigned int bank, unsigned int block,
		      unsigned int cpu);
void threshold_restart_bank(struct thresh_restart *tr);
bool lvt_off_valid(struct threshold_block *b, int apic, u32 lo, u32 hi);
int prepare_threshold_block(unsigned int bank, unsigned int block, u32 addr, int offset, u32 misc_high);
void __log_error(unsigned int bank, u64 status, u64 addr, u64 misc);
void amd_deferred_error_interrupt(void);
void amd_threshold_interrupt(void);
u16 threshold_clamp_limit(u64 v);
[[nodiscard]] int store_threshold_limit(struct threshold_block *b, const char *buf);
unsigned int threshold_error_count(const struct threshold_block *b, u32 misc_high);
const char *get_name(unsigned int bank, struct threshold_block *b, char *buf, size_t size);
[[nodiscard]] int threshold_create_bank(unsigned int cpu, unsigned int bank);

/* Services of the northbridge and APIC code (stand-ins in mce_shims.cpp). */
struct amd_northbridge;
struct threshold_bank **amd_nb_bank4_slot(struct amd_northbridge *nb);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
