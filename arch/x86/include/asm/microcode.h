/*
 * Microcode loader: the vendor-independent frame (per-CPU signatures, the vendor operation
 * table, the loader switch) and what the Intel and AMD halves share.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <quarn/user_ptr.h>

struct device;
struct iov_iter;

enum ucode_state {
	UCODE_OK = 0,
	UCODE_NEW = 1,
	UCODE_UPDATED = 2,
	UCODE_NFOUND = 3,
	UCODE_ERROR = 4,
};

struct cpu_signature {
	unsigned int sig;
	unsigned int pf;
	unsigned int rev;
};

struct ucode_cpu_info {
	struct cpu_signature cpu_sig;
	int valid;
	void *mc;
};
DECLARE_PER_CPU(struct ucode_cpu_info, ucode_cpu_info);

struct microcode_ops {
	enum ucode_state (*request_microcode_user)(int cpu, user_ptr<const void> buf, size_t size);
	enum ucode_state (*request_microcode_fw)(int cpu, struct device *dev, bool refresh_fw);
	void (*microcode_fini_cpu)(int cpu);
	enum ucode_state (*apply_microcode)(int cpu);
	int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

/* A cached update (Intel: a whole update; AMD: one patch per equivalence id). */
struct ucode_patch {
	struct list_head plist;
	void *data;
	unsigned int patch_id;
	u16 equiv_cpu;
	/* Bytes at data: copies of the patch are bounded by it. */
	unsigned int size;
};

/* Loader disabled (true until the boot CPU's check clears it). */
extern bool dis_ucode_ldr;
extern bool initrd_gone;

struct cpio_data;
struct cpio_data find_microcode_in_initrd(const char *path, bool use_pa);
bool get_builtin_firmware(struct cpio_data *cd, const char *name);

void load_ucode_bsp(void);
void load_ucode_ap(void);
int collect_cpu_info(int cpu);
int apply_microcode_on_target(int cpu);
/* Late loading into every online CPU; the caller holds the CPU hot-plug read lock. */
int microcode_reload_late(const struct microcode_ops *ops);
void reload_early_microcode(void);

/* Intel. */
const struct microcode_ops *init_intel_microcode(void);
void load_ucode_intel_bsp(void);
void load_ucode_intel_ap(void);
void reload_ucode_intel(void);
int save_microcode_in_initrd_intel(void);

/* AMD. */
const struct microcode_ops *init_amd_microcode(void);
void exit_amd_microcode(void);
void load_ucode_amd_bsp(unsigned int cpuid_1_eax);
void load_ucode_amd_ap(unsigned int cpuid_1_eax);
void reload_ucode_amd(void);
int save_microcode_in_initrd_amd(unsigned int cpuid_1_eax);

/* CPUID(1).EAX, vendor and family decoding shared by both halves. */
static inline unsigned int x86_cpuid_family_of(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;
	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}
