/*
 * Microcode loader core: whether to load at all, the blob in the initial RAM disk, the per-CPU
 * signatures, the vendor operation table and the late-load rendezvous. The file formats and the
 * update itself are the vendor halves' (intel.cpp, amd.cpp).
 *
 * The loader stays off on a CPU that runs under a hypervisor (the host owns the microcode) and
 * on AMD parts at one of the final patch levels.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/earlycpio.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <asm/microcode.h>
#include <asm/processor.h>
#include <asm/cpu.h>
#include <asm/cmdline.h>
#include <asm/setup.h>
#include <asm/bootparam.h>
#include <asm/msr-index.h>
#include <asm/page_types.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

#define MICROCODE_VERSION "2.2"

extern struct boot_params boot_params;

static const struct microcode_ops *microcode_ops;
bool dis_ucode_ldr = true;
bool initrd_gone;

DEFINE_PER_CPU(struct ucode_cpu_info, ucode_cpu_info);

/* AMD patch levels after which no update may be attempted. */
static const u32 final_levels[] = { 0x01000098, 0x0100009F, 0x010000AF, 0 };

static DEFINE_RAW_SPINLOCK(update_lock);
static atomic_t late_cpus_in, late_cpus_out;

static void cpuid_vendor_and_sig(char vendor[13], u32 *eax1, u32 *ecx1)
{
	u32 a, b, c, d;
	cpuid(0, &a, &b, &c, &d);
	memcpy(vendor, &b, 4);
	memcpy(vendor + 4, &d, 4);
	memcpy(vendor + 8, &c, 4);
	vendor[12] = 0;
	cpuid(1, &a, &b, &c, &d);
	*eax1 = a;
	*ecx1 = c;
}

static bool amd_check_current_patch_level(void)
{
	u64 lvl = rdmsrl(MSR_IA32_UCODE_REV);
	u32 level = (u32)lvl;
	for (const u32 *l = final_levels; *l; l++)
		if (level == *l)
			return true;
	return false;
}

/* Clears dis_ucode_ldr unless the loader must stay off; true when it stays off. */
static bool __init check_loader_disabled_bsp(u32 cpuid_1_ecx, bool amd)
{
	/* Under a hypervisor the host decides about microcode. */
	if (cpuid_1_ecx & (1U << 31))
		return dis_ucode_ldr;
	if (amd && amd_check_current_patch_level())
		return dis_ucode_ldr;
	if (cmdline_find_option_bool(boot_command_line, "dis_ucode_ldr") <= 0)
		dis_ucode_ldr = false;
	return dis_ucode_ldr;
}

void __init load_ucode_bsp(void)
{
	char vendor[13];
	u32 eax1, ecx1;
	cpuid_vendor_and_sig(vendor, &eax1, &ecx1);
	unsigned int family = x86_cpuid_family_of(eax1);

	bool intel = !strcmp(vendor, "GenuineIntel") && family >= 6;
	bool amd = !strcmp(vendor, "AuthenticAMD") && family >= 0x10;
	if (!intel && !amd)
		return;
	if (check_loader_disabled_bsp(ecx1, amd))
		return;

	if (intel)
		load_ucode_intel_bsp();
	else
		load_ucode_amd_bsp(eax1);
}

void load_ucode_ap(void)
{
	if (dis_ucode_ldr)
		return;

	char vendor[13];
	u32 eax1, ecx1;
	cpuid_vendor_and_sig(vendor, &eax1, &ecx1);
	unsigned int family = x86_cpuid_family_of(eax1);

	if (!strcmp(vendor, "GenuineIntel") && family >= 6)
		load_ucode_intel_ap();
	else if (!strcmp(vendor, "AuthenticAMD") && family >= 0x10)
		load_ucode_amd_ap(eax1);
}

/* No firmware blobs are linked into the image. */
bool get_builtin_firmware(struct cpio_data *cd, const char *name)
{
	return false;
}

struct cpio_data find_microcode_in_initrd(const char *path, bool use_pa)
{
	struct cpio_data cd = {};
	unsigned long start = 0;
	size_t size = ((u64)boot_params.ext_ramdisk_size << 32) | boot_params.hdr.ramdisk_size;

	if (size) {
		start = ((u64)boot_params.ext_ramdisk_image << 32) | boot_params.hdr.ramdisk_image;
		start = (unsigned long)__va(start);
	}
	/* Once the RAM disk is freed its pages belong to someone else. */
	if (!use_pa && initrd_gone)
		return cd;
	if (!start)
		return cd;
	return find_cpio_data(path, (void *)start, size, nullptr);
}

int collect_cpu_info(int cpu)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	memset(uci, 0, sizeof(*uci));
	if (!microcode_ops)
		return -ENODEV;
	/* Vendor operations read the executing CPU's registers. */
	if (cpu != (int)smp_processor_id())
		return -ENXIO;
	int ret = microcode_ops->collect_cpu_info(cpu, &uci->cpu_sig);
	if (!ret)
		uci->valid = 1;
	return ret;
}

int apply_microcode_on_target(int cpu)
{
	if (!microcode_ops)
		return -ENODEV;
	if (cpu != (int)smp_processor_id())
		return -ENXIO;
	return microcode_ops->apply_microcode(cpu) == UCODE_ERROR ? 1 : 0;
}

void reload_early_microcode(void)
{
	char vendor[13];
	u32 eax1, ecx1;
	cpuid_vendor_and_sig(vendor, &eax1, &ecx1);
	unsigned int family = x86_cpuid_family_of(eax1);
	if (!strcmp(vendor, "GenuineIntel") && family > 5)
		reload_ucode_intel();
	else if (!strcmp(vendor, "AuthenticAMD") && family > 0xf)
		reload_ucode_amd();
}

/*
 * Late-load rendezvous: every online CPU increments @t and waits for the others, at most
 * @timeout ns. 0 when all arrived; 1 on a time-out (the message names how many are missing).
 */
static int __wait_for_cpus(atomic_t *t, long long timeout)
{
	int all_cpus = num_online_cpus();

	atomic_inc(t);
	while (atomic_read(t) < all_cpus) {
		if (timeout < 100) {
			pr_err("Timeout while waiting for CPUs rendezvous, remaining: %d\n",
			       all_cpus - atomic_read(t));
			return 1;
		}
		ndelay(100);
		timeout -= 100;
	}
	return 0;
}

/* Run on every online CPU at once (stop-machine): apply one CPU at a time. */
int __reload_late(void *info)
{
	int cpu = smp_processor_id();
	int ret = -1;

	if (__wait_for_cpus(&late_cpus_in, 1000000000LL))
		return -1;

	raw_spin_lock(&update_lock);
	enum ucode_state err = microcode_ops->apply_microcode(cpu);
	raw_spin_unlock(&update_lock);

	if (err == UCODE_ERROR) {
		pr_warn("Error reloading microcode on CPU %d\n", cpu);
		ret = -1;
	} else if (err == UCODE_UPDATED || err == UCODE_OK) {
		ret = 1;
	} else {
		ret = 0;
	}

	/* Every CPU must leave with the same microcode: a straggler here is fatal. */
	if (__wait_for_cpus(&late_cpus_out, 1000000000LL * num_online_cpus()))
		panic("Timeout during microcode update!\n");
	return ret;
}

void microcode_reset_rendezvous(void)
{
	atomic_set(&late_cpus_in, 0);
	atomic_set(&late_cpus_out, 0);
}

/*
 * Driver start. The device node, the reload file and the per-CPU files come with the file
 * systems that carry them; the vendor table and the boot CPU's state are set up here.
 */
static int __init microcode_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (dis_ucode_ldr)
		return -EINVAL;

	if (c->x86_vendor == X86_VENDOR_INTEL)
		microcode_ops = init_intel_microcode();
	else if (c->x86_vendor == X86_VENDOR_AMD)
		microcode_ops = init_amd_microcode();
	else
		pr_err("no support for this CPU vendor\n");
	if (!microcode_ops)
		return -ENODEV;

	(void)collect_cpu_info(0);
	pr_info("Microcode Update Driver: v%s.", MICROCODE_VERSION);
	return 0;
}
late_initcall(microcode_init);

/* Before the RAM disk is freed, copy what later CPUs and resume need out of it. */
static int __init save_microcode_in_initrd(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	int ret = -EINVAL;

	if (!dis_ucode_ldr) {
		if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 > 5)
			ret = save_microcode_in_initrd_intel();
		else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 > 0xf)
			ret = save_microcode_in_initrd_amd(cpuid_eax(1));
	}
	initrd_gone = true;
	return ret;
}
fs_initcall_sync(save_microcode_in_initrd);
