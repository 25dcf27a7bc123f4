/* AMD microcode containers: the equivalence table and the patch sections. */
#pragma once
#include <quarn/types.h>
#include <asm/microcode.h>

#define UCODE_MAGIC                0x00414d44U
#define UCODE_EQUIV_CPU_TABLE_TYPE 0x00000000U
#define UCODE_UCODE_TYPE           0x00000001U
#define CONTAINER_HDR_SZ           12U
#define SECTION_HDR_SIZE           8U
#define PATCH_MAX_SIZE             (3 * 4096U)

struct equiv_cpu_entry {
	u32 installed_cpu;
	u32 fixed_errata_mask;
	u32 fixed_errata_compare;
	u16 equiv_cpu;
	u16 res;
} __packed;
static_assert(sizeof(struct equiv_cpu_entry) == 16);

struct microcode_header_amd {
	u32 data_code;
	u32 patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len;
	u8 init_flag;
	u32 mc_patch_data_checksum;
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	u8 bios_api_rev;
	u8 reserved1[3];
	u32 match_reg[8];
} __packed;
static_assert(sizeof(struct microcode_header_amd) == 64);

struct microcode_amd {
	struct microcode_header_amd hdr;
	unsigned int mpb[];
};

struct equiv_cpu_table {
	unsigned int num_entries;
	struct equiv_cpu_entry *entry;
};

struct cont_desc {
	struct microcode_amd *mc;
	u32 cpuid_1_eax;
	u32 psize;
	u8 *data;
	size_t size;
};

bool verify_container(const u8 *buf, size_t buf_size, bool early);
bool verify_equivalence_table(const u8 *buf, size_t buf_size, bool early);
int verify_patch(u8 family, const u8 *buf, size_t buf_size, u32 *patch_size, bool early);
void scan_containers(u8 *ucode, size_t size, struct cont_desc *desc);
enum ucode_state __load_microcode_amd(u8 family, const u8 *data, size_t size);
enum ucode_state load_microcode_amd(bool save, u8 family, const u8 *data, size_t size);
struct ucode_patch *find_patch(unsigned int cpu);
extern struct equiv_cpu_table equiv_table;
extern u8 amd_ucode_patch[PATCH_MAX_SIZE];
extern u32 ucode_new_rev;
