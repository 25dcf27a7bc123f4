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
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/miscdevice.h>
#include <quarn/syscore_ops.h>
#include <quarn/stop_machine.h>
#include <quarn/cpuhotplug.h>
#include <quarn/capability.h>
#include <quarn/mutex.h>
#include <quarn/kstrtox.h>
#include <quarn/sysfs.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <asm/topology.h>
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
#define MICROCODE_MINOR 184

extern struct boot_params boot_params;

static const struct microcode_ops *microcode_ops;
static struct platform_device *microcode_pdev;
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

/* --- late loading ------------------------------------------------------------------------------ */

static DEFINE_MUTEX(microcode_mutex);

/* Every present primary thread must be online: its siblings share its microcode engine. */
static int check_online_cpus(void)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (topology_is_primary_thread(cpu) && !cpu_online(cpu)) {
			pr_err("Not all CPUs online, aborting microcode update.\n");
			return -EINVAL;
		}
	}
	return 0;
}

/*
 * Loads new microcode into every online CPU at once, when the vendor has a newer patch for the
 * boot CPU. 0 when nothing was (or could be) loaded or the load went through; negative when
 * refused or failed. The caller holds the CPU hot-plug read lock.
 */
int microcode_reload_late(const struct microcode_ops *ops)
{
	int ret = check_online_cpus();
	if (ret)
		return ret;
	enum ucode_state tmp_ret = ops->request_microcode_fw(0, microcode_pdev ? &microcode_pdev->dev : nullptr,
							     true);
	if (tmp_ret != UCODE_NEW)
		return 0;
	mutex_lock(&microcode_mutex);
	const struct microcode_ops *prev = microcode_ops;
	microcode_ops = ops;
	microcode_reset_rendezvous();
	ret = stop_machine_cpuslocked(__reload_late, nullptr, cpu_online_mask);
	microcode_ops = prev;
	if (ret > 0)
		microcode_check();
	pr_info("Reload completed, microcode revision: 0x%x\n", per_cpu(ucode_cpu_info, 0).cpu_sig.rev);
	mutex_unlock(&microcode_mutex);
	return ret < 0 ? ret : 0;
}

static ssize_t reload_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	unsigned long val;
	ssize_t tmp_ret = kstrtoul(buf, 0, &val);
	if (tmp_ret)
		return tmp_ret;
	if (val != 1)
		return (ssize_t)size;
	cpus_read_lock();
	int ret = microcode_reload_late(microcode_ops);
	cpus_read_unlock();
	return ret ? ret : (ssize_t)size;
}

static ssize_t version_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, dev->id);
	return sprintf(buf, "0x%x\n", uci->cpu_sig.rev);
}

static ssize_t pf_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, dev->id);
	return sprintf(buf, "0x%x\n", uci->cpu_sig.pf);
}

static DEVICE_ATTR_WO(reload);
static DEVICE_ATTR(version, 0444, version_show, nullptr);
static DEVICE_ATTR(processor_flags, 0444, pf_show, nullptr);

static struct attribute *mc_default_attrs[] = { &dev_attr_version.attr, &dev_attr_processor_flags.attr, nullptr };
static const struct attribute_group mc_attr_group = { .name = "microcode", .attrs = mc_default_attrs };

static struct attribute *cpu_root_microcode_attrs[] = { &dev_attr_reload.attr, nullptr };
static const struct attribute_group cpu_root_microcode_group = {
	.name = "microcode",
	.attrs = cpu_root_microcode_attrs,
};

static enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	if (uci->valid)
		return UCODE_OK;
	if (collect_cpu_info(cpu))
		return UCODE_ERROR;
	/* Before the system runs, the update waits for a later request. */
	if (system_state != SYSTEM_RUNNING)
		return UCODE_NFOUND;
	enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, microcode_pdev ? &microcode_pdev->dev : nullptr,
								      refresh_fw);
	if (ustate == UCODE_NEW) {
		pr_debug("CPU%d updated upon init\n", cpu);
		(void)apply_microcode_on_target(cpu);
	}
	return ustate;
}

static int mc_device_add(struct device *dev, struct subsys_interface *sif)
{
	int cpu = (int)dev->id;
	if (!cpu_online(cpu))
		return 0;
	pr_debug("CPU%d added\n", cpu);
	int err = sysfs_create_group(&dev->kobj, &mc_attr_group);
	if (err)
		return err;
	if (microcode_init_cpu(cpu, true) == UCODE_ERROR)
		return -EINVAL;
	return err;
}

static void mc_device_remove(struct device *dev, struct subsys_interface *sif)
{
	int cpu = (int)dev->id;
	if (!cpu_online(cpu))
		return;
	pr_debug("CPU%d removed\n", cpu);
	if (microcode_ops->microcode_fini_cpu)
		microcode_ops->microcode_fini_cpu(cpu);
	sysfs_remove_group(&dev->kobj, &mc_attr_group);
}

static struct subsys_interface mc_cpu_interface = {
	.name = "microcode",
	.subsys = &cpu_subsys,
	.add_dev = mc_device_add,
	.remove_dev = mc_device_remove,
};

static int microcode_open(struct inode *inode, struct file *file)
{
	return capable(CAP_SYS_RAWIO) ? stream_open(inode, file) : -EPERM;
}

static ssize_t microcode_write(struct file *file, user_ptr<const char> buf, size_t len, loff_t *ppos)
{
	ssize_t ret = -EINVAL;
	unsigned long nr_pages = totalram_pages();
	if ((len >> PAGE_SHIFT) > nr_pages) {
		pr_err("too much data (max %ld pages)\n", (long)nr_pages);
		return ret;
	}
	cpus_read_lock();
	mutex_lock(&microcode_mutex);
	ret = (ssize_t)len;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
		if (!uci->valid)
			continue;
		enum ucode_state ustate = microcode_ops->request_microcode_user((int)cpu, user_ptr<const void>(buf), len);
		if (ustate == UCODE_ERROR) {
			ret = -EINVAL;
			break;
		}
		if (ustate == UCODE_NEW)
			(void)apply_microcode_on_target((int)cpu);
	}
	mutex_unlock(&microcode_mutex);
	cpus_read_unlock();
	return ret;
}

static const struct file_operations microcode_fops = {
	.llseek = no_llseek,
	.write = microcode_write,
	.open = microcode_open,
};

static struct miscdevice microcode_dev = {
	.minor = MICROCODE_MINOR,
	.name = "microcode",
	.fops = &microcode_fops,
	.nodename = "cpu/microcode",
	.mode = 0600,
};

static void mc_bp_resume(void)
{
	reload_early_microcode();
}

static struct syscore_ops mc_syscore_ops = {
	.resume = mc_bp_resume,
};

/* Driver start: the vendor table, the platform device, the files and /dev/cpu/microcode. */
static int __init microcode_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	int error;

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

	microcode_pdev = platform_device_register_simple("microcode", -1, nullptr, 0);
	if (IS_ERR(microcode_pdev))
		return (int)PTR_ERR(microcode_pdev);

	cpus_read_lock();
	mutex_lock(&microcode_mutex);
	error = subsys_interface_register(&mc_cpu_interface);
	mutex_unlock(&microcode_mutex);
	cpus_read_unlock();
	if (error)
		goto out_pdev;

	error = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
	if (error) {
		pr_err("Error creating microcode group!\n");
		goto out_driver;
	}
	error = misc_register(&microcode_dev);
	if (error) {
		pr_err("can't misc_register on minor=%d\n", MICROCODE_MINOR);
		goto out_ucode_group;
	}
	register_syscore_ops(&mc_syscore_ops);
	pr_info("Microcode Update Driver: v%s.", MICROCODE_VERSION);
	return 0;

out_ucode_group:
	sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
out_driver:
	cpus_read_lock();
	mutex_lock(&microcode_mutex);
	subsys_interface_unregister(&mc_cpu_interface);
	mutex_unlock(&microcode_mutex);
	cpus_read_unlock();
out_pdev:
	platform_device_unregister(microcode_pdev);
	microcode_pdev = nullptr;
	return error;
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
