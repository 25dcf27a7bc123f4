/*
 * AMD microcode: containers that carry patches for many processor revisions with an
 * equivalence table mapping CPU signatures to patch ids, the cache of patches per id, the boot
 * CPU's saved patch for CPUs that start later and resume, and the patch-loader MSR.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/earlycpio.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <asm/microcode.h>
#include <asm/microcode_amd.h>
#include <asm/processor.h>
#include <asm/cpu.h>
#include <asm/msr-index.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

static constexpr u32 MSR_AMD64_PATCH_LOADER_NR = 0xc0010020;
static const char ucode_path[] = "kernel/x86/microcode/AuthenticAMD.bin";

struct equiv_cpu_table equiv_table;
static LIST_HEAD(microcode_cache);
u8 amd_ucode_patch[PATCH_MAX_SIZE];
u32 ucode_new_rev;

/* --- container checks ----------------------------------------------------------------------- */

static inline u32 get_u32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }

static u16 find_equiv_id(struct equiv_cpu_table *et, u32 sig)
{
	if (!et || !et->num_entries)
		return 0;
	for (unsigned int i = 0; i < et->num_entries; i++) {
		struct equiv_cpu_entry *e = &et->entry[i];
		if (sig == e->installed_cpu)
			return e->equiv_cpu;
	}
	return 0;
}

bool verify_container(const u8 *buf, size_t buf_size, bool early)
{
	if (buf_size <= CONTAINER_HDR_SZ) {
		if (!early)
			pr_debug("Truncated microcode container header.\n");
		return false;
	}
	u32 cont_magic = get_u32(buf);
	if (cont_magic != UCODE_MAGIC) {
		if (!early)
			pr_debug("Invalid magic value (0x%08x).\n", cont_magic);
		return false;
	}
	return true;
}

bool verify_equivalence_table(const u8 *buf, size_t buf_size, bool early)
{
	if (!verify_container(buf, buf_size, early))
		return false;

	u32 cont_type = get_u32(buf + 4);
	if (cont_type != UCODE_EQUIV_CPU_TABLE_TYPE) {
		if (!early)
			pr_debug("Wrong microcode container equivalence table type: %u.\n", cont_type);
		return false;
	}

	buf_size -= CONTAINER_HDR_SZ;
	u32 equiv_tbl_len = get_u32(buf + 8);
	if (equiv_tbl_len < sizeof(struct equiv_cpu_entry) || buf_size < equiv_tbl_len) {
		if (!early)
			pr_debug("Truncated equivalence table.\n");
		return false;
	}
	return true;
}

static bool __verify_patch_section(const u8 *buf, size_t buf_size, u32 *sh_psize, bool early)
{
	if (buf_size < SECTION_HDR_SIZE) {
		if (!early)
			pr_debug("Truncated patch section.\n");
		return false;
	}
	u32 p_type = get_u32(buf);
	u32 p_size = get_u32(buf + 4);
	if (p_type != UCODE_UCODE_TYPE) {
		if (!early)
			pr_debug("Invalid type field (0x%x) in container file section header.\n", p_type);
		return false;
	}
	if (p_size < sizeof(struct microcode_header_amd)) {
		if (!early)
			pr_debug("Patch of size %u too short.\n", p_size);
		return false;
	}
	*sh_psize = p_size;
	return true;
}

/* The largest patch @family may carry, or 0 when the family is unknown or it does not fit. */
static unsigned int __verify_patch_size(u8 family, u32 sh_psize, size_t buf_size)
{
	constexpr u32 F1XH_MPB_MAX_SIZE = 2048;
	constexpr u32 F14H_MPB_MAX_SIZE = 1824;
	u32 max_size;

	if (family >= 0x15)
		return (unsigned int)min((size_t)sh_psize, buf_size);

	switch (family) {
	case 0x10:
	case 0x11:
	case 0x12:
		max_size = F1XH_MPB_MAX_SIZE;
		break;
	case 0x14:
		max_size = F14H_MPB_MAX_SIZE;
		break;
	default:
		WARN(1, "%s: WTF family: 0x%x\n", __func__, family);
		return 0;
	}
	if (sh_psize > min((size_t)max_size, buf_size))
		return 0;
	return sh_psize;
}

int verify_patch(u8 family, const u8 *buf, size_t buf_size, u32 *patch_size, bool early)
{
	u32 sh_psize;

	if (!__verify_patch_section(buf, buf_size, &sh_psize, early))
		return -1;

	/* The section header's length is not in its own size. */
	buf_size -= SECTION_HDR_SIZE;
	if (buf_size < sh_psize) {
		if (!early)
			pr_debug("Patch of size %u truncated.\n", sh_psize);
		return -1;
	}

	unsigned int ret = __verify_patch_size(family, sh_psize, buf_size);
	if (!ret) {
		if (!early)
			pr_debug("Per-family patch size mismatch.\n");
		return -1;
	}

	*patch_size = sh_psize;

	struct microcode_header_amd mc_hdr;
	memcpy(&mc_hdr, buf + SECTION_HDR_SIZE, sizeof(mc_hdr));
	if (mc_hdr.nb_dev_id || mc_hdr.sb_dev_id) {
		pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", mc_hdr.patch_id);
		return -1;
	}

	u8 patch_fam = 0xf + (mc_hdr.processor_rev_id >> 12);
	if (patch_fam != family)
		return 1;
	return 0;
}

/*
 * One container: find the patch for desc->cpuid_1_eax. Returns the bytes scanned (the whole
 * container when it holds no patch for us), 0 when the container is invalid.
 */
static size_t parse_container(u8 *ucode, size_t size, struct cont_desc *desc)
{
	struct equiv_cpu_table table;
	size_t orig_size = size;
	u8 *buf = ucode;

	if (!verify_equivalence_table(buf, size, true))
		return 0;

	u32 equiv_len = get_u32(buf + 8);
	table.entry = (struct equiv_cpu_entry *)(buf + CONTAINER_HDR_SZ);
	table.num_entries = equiv_len / sizeof(struct equiv_cpu_entry);

	u16 eq_id = find_equiv_id(&table, desc->cpuid_1_eax);

	buf += equiv_len + CONTAINER_HDR_SZ;
	size -= equiv_len + CONTAINER_HDR_SZ;

	u8 family = (u8)x86_cpuid_family_of(desc->cpuid_1_eax);
	while (size > 0) {
		u32 patch_size;
		int ret = verify_patch(family, buf, size, &patch_size, true);
		if (ret < 0) {
			/* Garbage or a new container: the caller goes on from here. */
			goto out;
		} else if (ret > 0) {
			goto skip;
		}

		{
			struct microcode_amd *mc = (struct microcode_amd *)(buf + SECTION_HDR_SIZE);
			u16 rev_id;
			memcpy(&rev_id, &mc->hdr.processor_rev_id, sizeof(rev_id));
			if (eq_id == rev_id) {
				desc->psize = patch_size;
				desc->mc = mc;
			}
		}
skip:
		buf += patch_size + SECTION_HDR_SIZE;
		size -= patch_size + SECTION_HDR_SIZE;
	}

out:
	/* Found a patch for this CPU in this container: it is the one to use. */
	if (desc->mc) {
		desc->data = ucode;
		desc->size = orig_size - size;
		return 0;
	}
	return orig_size - size;
}

void scan_containers(u8 *ucode, size_t size, struct cont_desc *desc)
{
	while (size) {
		size_t s = parse_container(ucode, size, desc);
		if (!s)
			return;
		/* Nothing consumed, or a count that would wrap: stop. */
		if (size >= s) {
			ucode += s;
			size -= s;
		} else {
			return;
		}
	}
}

/* --- applying -------------------------------------------------------------------------------- */

static int __apply_microcode_amd(struct microcode_amd *mc)
{
	u64 addr = (unsigned long)&mc->hdr.data_code;
	wrmsr(MSR_AMD64_PATCH_LOADER_NR, (u32)addr, (u32)(addr >> 32));

	u32 rev, dummy;
	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	if (rev != mc->hdr.patch_id)
		return -1;
	return 0;
}

static bool apply_microcode_early_amd(u32 cpuid_1_eax, void *ucode, size_t size, bool save)
{
	struct cont_desc desc = {};
	u32 rev, dummy;

	desc.cpuid_1_eax = cpuid_1_eax;
	scan_containers((u8 *)ucode, size, &desc);

	struct microcode_amd *mc = desc.mc;
	if (!mc)
		return false;

	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	if (rev >= mc->hdr.patch_id)
		return false;

	if (__apply_microcode_amd(mc))
		return false;

	ucode_new_rev = mc->hdr.patch_id;
	if (save) {
		memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
		memcpy(amd_ucode_patch, mc, min((u32)desc.psize, (u32)PATCH_MAX_SIZE));
	}
	return true;
}

static bool __load_ucode_amd(u32 cpuid_1_eax, struct cpio_data *ret)
{
	struct cpio_data cp = {};
	char fw_name[36] = "amd-ucode/microcode_amd.bin";
	unsigned int family = x86_cpuid_family_of(cpuid_1_eax);

	if (family >= 0x15)
		snprintf(fw_name, sizeof(fw_name), "amd-ucode/microcode_amd_fam%.2xh.bin", family);
	if (!get_builtin_firmware(&cp, fw_name))
		cp = find_microcode_in_initrd(ucode_path, false);

	per_cpu(ucode_cpu_info, 0).cpu_sig.sig = cpuid_1_eax;
	*ret = cp;
	return cp.data && cp.size;
}

void __init load_ucode_amd_bsp(unsigned int cpuid_1_eax)
{
	struct cpio_data cp;
	if (!__load_ucode_amd(cpuid_1_eax, &cp))
		return;
	(void)apply_microcode_early_amd(cpuid_1_eax, cp.data, cp.size, true);
}

void load_ucode_amd_ap(unsigned int cpuid_1_eax)
{
	struct microcode_amd *mc = (struct microcode_amd *)amd_ucode_patch;
	u32 rev, dummy;

	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	if (ucode_new_rev && rev < mc->hdr.patch_id) {
		if (!__apply_microcode_amd(mc)) {
			ucode_new_rev = mc->hdr.patch_id;
			return;
		}
	}

	struct cpio_data cp;
	if (!__load_ucode_amd(cpuid_1_eax, &cp))
		return;
	(void)apply_microcode_early_amd(cpuid_1_eax, cp.data, cp.size, false);
}

void reload_ucode_amd(void)
{
	struct microcode_amd *mc = (struct microcode_amd *)amd_ucode_patch;
	u32 rev, dummy;

	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;
	if (rev < mc->hdr.patch_id) {
		if (!__apply_microcode_amd(mc)) {
			ucode_new_rev = mc->hdr.patch_id;
			pr_info("reload patch_level=0x%08x\n", ucode_new_rev);
		}
	}
}

/* --- the cache ------------------------------------------------------------------------------ */

static void free_cache(void)
{
	struct ucode_patch *p, *tmp;
	list_for_each_entry_safe(p, tmp, &microcode_cache, plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
}

static void free_equiv_cpu_table(void)
{
	kfree(equiv_table.entry);
	equiv_table.entry = nullptr;
	equiv_table.num_entries = 0;
}

static struct ucode_patch *cache_find_patch(u16 equiv_cpu)
{
	struct ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, plist)
		if (p->equiv_cpu == equiv_cpu)
			return p;
	return nullptr;
}

/* One patch per equivalence id: a newer patch replaces the cached one, an older is dropped. */
static void update_cache(struct ucode_patch *new_patch)
{
	struct ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, plist) {
		if (p->equiv_cpu == new_patch->equiv_cpu) {
			if (p->patch_id >= new_patch->patch_id) {
				kfree(new_patch->data);
				kfree(new_patch);
				return;
			}
			list_replace(&p->plist, &new_patch->plist);
			kfree(p->data);
			kfree(p);
			return;
		}
	}
	list_add_tail(&new_patch->plist, &microcode_cache);
}

struct ucode_patch *find_patch(unsigned int cpu)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	u16 equiv_id = find_equiv_id(&equiv_table, uci->cpu_sig.sig);
	if (!equiv_id)
		return nullptr;
	return cache_find_patch(equiv_id);
}

static size_t install_equiv_cpu_table(const u8 *buf, size_t buf_size)
{
	if (!verify_equivalence_table(buf, buf_size, false))
		return 0;

	u32 equiv_tbl_len = get_u32(buf + 8);
	equiv_table.entry = (struct equiv_cpu_entry *)kmalloc(equiv_tbl_len, GFP_KERNEL);
	if (!equiv_table.entry) {
		pr_err("failed to allocate equivalent CPU table\n");
		return 0;
	}
	memcpy(equiv_table.entry, buf + CONTAINER_HDR_SZ, equiv_tbl_len);
	equiv_table.num_entries = equiv_tbl_len / sizeof(struct equiv_cpu_entry);

	/* Add header length. */
	return equiv_tbl_len + CONTAINER_HDR_SZ;
}

/* 0 accepted or skipped (*patch_size set), negative on a malformed or unstorable patch. */
static int verify_and_add_patch(u8 family, const u8 *fw, size_t leftover, unsigned int *patch_size)
{
	u32 size;
	int ret = verify_patch(family, fw, leftover, &size, false);
	if (ret < 0)
		return ret;
	*patch_size = size;
	if (ret > 0)
		return 0;

	struct ucode_patch *patch = (struct ucode_patch *)kzalloc(sizeof(*patch), GFP_KERNEL);
	if (!patch) {
		pr_err("Patch allocation failure.\n");
		return -EINVAL;
	}
	patch->data = kmemdup(fw + SECTION_HDR_SIZE, size, GFP_KERNEL);
	if (!patch->data) {
		pr_err("Patch data allocation failure.\n");
		kfree(patch);
		return -EINVAL;
	}

	struct microcode_header_amd mc_hdr;
	memcpy(&mc_hdr, fw + SECTION_HDR_SIZE, sizeof(mc_hdr));
	INIT_LIST_HEAD(&patch->plist);
	patch->patch_id = mc_hdr.patch_id;
	patch->size = size;
	patch->equiv_cpu = mc_hdr.processor_rev_id;

	pr_debug("%s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", __func__, patch->patch_id,
		 patch->equiv_cpu);
	update_cache(patch);
	return 0;
}

enum ucode_state __load_microcode_amd(u8 family, const u8 *data, size_t size)
{
	size_t offset = install_equiv_cpu_table(data, size);
	if (!offset)
		return UCODE_ERROR;

	const u8 *fw = data + offset;
	size -= offset;

	if (get_u32(fw) != UCODE_UCODE_TYPE) {
		pr_err("invalid type field in container file section header\n");
		free_equiv_cpu_table();
		return UCODE_ERROR;
	}

	while (size > 0) {
		unsigned int crnt_size = 0;
		if (verify_and_add_patch(family, fw, size, &crnt_size))
			return UCODE_ERROR;
		fw += crnt_size + SECTION_HDR_SIZE;
		size -= (crnt_size + SECTION_HDR_SIZE);
	}
	return UCODE_OK;
}

enum ucode_state load_microcode_amd(bool save, u8 family, const u8 *data, size_t size)
{
	/* Free the old equivalence table: this container replaces it. */
	free_equiv_cpu_table();

	enum ucode_state ret = __load_microcode_amd(family, data, size);
	if (ret != UCODE_OK) {
		free_equiv_cpu_table();
		free_cache();
		return ret;
	}

	struct ucode_patch *p = find_patch(0);
	if (!p)
		return ret;

	if (boot_cpu_data.microcode >= p->patch_id)
		return ret;
	ret = UCODE_NEW;

	if (!save)
		return ret;
	memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
	memcpy(amd_ucode_patch, p->data, min((size_t)p->size, (size_t)PATCH_MAX_SIZE));
	return ret;
}

int save_microcode_in_initrd_amd(unsigned int cpuid_1_eax)
{
	struct cont_desc desc = {};
	struct cpio_data cp = find_microcode_in_initrd(ucode_path, false);
	if (!(cp.data && cp.size))
		return -EINVAL;

	desc.cpuid_1_eax = cpuid_1_eax;
	scan_containers((u8 *)cp.data, cp.size, &desc);
	if (!desc.mc)
		return -EINVAL;

	enum ucode_state ret = load_microcode_amd(true, (u8)x86_cpuid_family_of(cpuid_1_eax), desc.data,
						  desc.size);
	if (ret > UCODE_UPDATED)
		return -EINVAL;
	return 0;
}

/* --- operations ----------------------------------------------------------------------------- */

static int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);

	csig->sig = cpuid_eax(0x00000001);
	csig->rev = c->microcode;

	/* A cached patch at exactly this level is what resume must apply again. */
	struct ucode_patch *p = find_patch(cpu);
	if (p && p->patch_id == csig->rev)
		uci->mc = p->data;

	pr_info("CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
	return 0;
}

static enum ucode_state apply_microcode_amd(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	enum ucode_state ret;
	u32 rev, dummy;

	if (WARN_ON((int)smp_processor_id() != cpu))
		return UCODE_ERROR;

	struct ucode_patch *p = find_patch(cpu);
	if (!p)
		return UCODE_NFOUND;

	struct microcode_amd *mc_amd = (struct microcode_amd *)p->data;
	uci->mc = p->data;

	rdmsr(MSR_IA32_UCODE_REV, rev, dummy);
	(void)dummy;

	/* Need to apply patch? */
	if (rev >= mc_amd->hdr.patch_id) {
		ret = UCODE_OK;
		goto out;
	}

	if (__apply_microcode_amd(mc_amd)) {
		pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, mc_amd->hdr.patch_id);
		return UCODE_ERROR;
	}

	rev = mc_amd->hdr.patch_id;
	ret = UCODE_UPDATED;
	pr_info("CPU%d: new patch_level=0x%08x\n", cpu, rev);

out:
	uci->cpu_sig.rev = rev;
	c->microcode = rev;
	if (c == &boot_cpu_data || !cpu)
		boot_cpu_data.microcode = rev;
	return ret;
}

/* No firmware loader in this kernel: a reload finds no file. */
static enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
	char fw_name[36] = "amd-ucode/microcode_amd.bin";
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	/* Reload only on the boot CPU, and only when asked to read the file again. */
	if (!refresh_fw || c != &cpu_data(0))
		return UCODE_OK;
	if (c->x86 >= 0x15)
		snprintf(fw_name, sizeof(fw_name), "amd-ucode/microcode_amd_fam%.2xh.bin", c->x86);
	pr_debug("failed to load file %s\n", fw_name);
	return UCODE_NFOUND;
}

/* Microcode from user space is not accepted on AMD. */
static enum ucode_state request_microcode_user(int cpu, user_ptr<const void> buf, size_t size)
{
	return UCODE_ERROR;
}

static void microcode_fini_cpu_amd(int cpu)
{
	per_cpu(ucode_cpu_info, cpu).mc = nullptr;
}

static const struct microcode_ops microcode_amd_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_amd,
	.microcode_fini_cpu = microcode_fini_cpu_amd,
	.apply_microcode = apply_microcode_amd,
	.collect_cpu_info = collect_cpu_info_amd,
};

const struct microcode_ops *__init init_amd_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	if (ucode_new_rev)
		pr_info_once("microcode updated early to new patch_level=0x%08x\n", ucode_new_rev);
	return &microcode_amd_ops;
}

void exit_amd_microcode(void)
{
	free_equiv_cpu_table();
	free_cache();
}
