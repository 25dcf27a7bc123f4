/*
 * Intel microcode: the update file format and its checks, the fit and "newer" rules, the cache
 * of updates kept for CPUs that start later or resume, and the update MSR.
 *
 * A file is a concatenation of updates; each is a 48-byte header, the data, and optionally an
 * extended signature table naming further processors it fits. All of header and data sum to 0
 * as 32-bit words, as does the extended table.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/earlycpio.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <asm/microcode.h>
#include <asm/microcode_intel.h>
#include <asm/processor.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/msr-index.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

static const char ucode_path[] = "kernel/x86/microcode/GenuineIntel.bin";
static constexpr u32 MSR_IA32_PLATFORM_ID_NR = 0x17;

LIST_HEAD(microcode_cache);
struct microcode_intel *intel_ucode_patch;
static unsigned int llc_size_per_core;

/* --- fit and checks ------------------------------------------------------------------------- */

static inline bool cpu_signatures_match(unsigned int s1, unsigned int p1, unsigned int s2, unsigned int p2)
{
	if (s1 != s2)
		return false;
	/* Processor flags are either both 0 or they share a bit. */
	if (!p1 && !p2)
		return true;
	return p1 & p2;
}

int find_matching_signature(void *mc, unsigned int csig, int cpf)
{
	struct microcode_header_intel *mc_hdr = (struct microcode_header_intel *)mc;

	if (cpu_signatures_match(csig, cpf, mc_hdr->sig, mc_hdr->pf))
		return 1;

	/* No extended signature table. */
	if (!mc_hdr->datasize || get_totalsize(mc_hdr) <= get_datasize(mc_hdr) + MC_HEADER_SIZE)
		return 0;

	struct extended_sigtable *ext_hdr =
		(struct extended_sigtable *)((u8 *)mc + get_datasize(mc_hdr) + MC_HEADER_SIZE);
	struct extended_signature *ext_sig = ext_hdr->sigs;
	for (unsigned int i = 0; i < ext_hdr->count; i++, ext_sig++)
		if (cpu_signatures_match(csig, cpf, ext_sig->sig, ext_sig->pf))
			return 1;
	return 0;
}

int has_newer_microcode(void *mc, unsigned int csig, int cpf, int new_rev)
{
	struct microcode_header_intel *mc_hdr = (struct microcode_header_intel *)mc;
	if (mc_hdr->rev <= (unsigned int)new_rev)
		return 0;
	return find_matching_signature(mc, csig, cpf);
}

int microcode_sanity_check(void *mc, int print_err)
{
	struct microcode_header_intel *mc_header = (struct microcode_header_intel *)mc;
	unsigned int total_size = get_totalsize(mc_header);
	unsigned int data_size = get_datasize(mc_header);

	if (data_size + MC_HEADER_SIZE > total_size) {
		if (print_err)
			pr_err("Error: bad microcode data file size.\n");
		return -EINVAL;
	}
	if (mc_header->ldrver != 1 || mc_header->hdrver != 1) {
		if (print_err)
			pr_err("Error: invalid/unknown microcode update format.\n");
		return -EINVAL;
	}

	unsigned int ext_table_size = total_size - (MC_HEADER_SIZE + data_size);
	struct extended_sigtable *ext_header = nullptr;
	int ext_sigcount = 0;
	if (ext_table_size) {
		if (ext_table_size < EXT_HEADER_SIZE || ((ext_table_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE)) {
			if (print_err)
				pr_err("Error: truncated extended signature table.\n");
			return -EINVAL;
		}
		ext_header = (struct extended_sigtable *)((u8 *)mc + MC_HEADER_SIZE + data_size);
		if ((u64)ext_table_size != EXT_HEADER_SIZE + (u64)EXT_SIGNATURE_SIZE * ext_header->count) {
			if (print_err)
				pr_err("Error: extended signature table size mismatch.\n");
			return -EFAULT;
		}
		ext_sigcount = (int)ext_header->count;

		u32 ext_table_sum = 0;
		const u32 *ext_tablep = (const u32 *)ext_header;
		for (unsigned int i = 0; i < ext_table_size / sizeof(u32); i++)
			ext_table_sum += ext_tablep[i];
		if (ext_table_sum) {
			if (print_err)
				pr_warn("Bad extended signature table checksum, aborting.\n");
			return -EINVAL;
		}
	}

	u32 orig_sum = 0;
	const u32 *words = (const u32 *)mc;
	for (unsigned int i = 0; i < (MC_HEADER_SIZE + data_size) / sizeof(u32); i++)
		orig_sum += words[i];
	if (orig_sum) {
		if (print_err)
			pr_err("Bad microcode data checksum, aborting.\n");
		return -EINVAL;
	}

	if (!ext_table_size)
		return 0;

	/* Each extended signature must carry the checksum the header would have with it. */
	for (int i = 0; i < ext_sigcount; i++) {
		struct extended_signature *ext_sig = &ext_header->sigs[i];
		u32 sum = (mc_header->sig + mc_header->pf + mc_header->cksum) -
			  (ext_sig->sig + ext_sig->pf + ext_sig->cksum);
		if (sum) {
			if (print_err)
				pr_err("Bad extended signature checksum, aborting.\n");
			return -EINVAL;
		}
	}
	return 0;
}

/* --- the cache ------------------------------------------------------------------------------ */

static struct ucode_patch *memdup_patch(void *data, unsigned int size)
{
	struct ucode_patch *p = (struct ucode_patch *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->data = kmemdup(data, size, GFP_KERNEL);
	if (!p->data) {
		kfree(p);
		return nullptr;
	}
	p->size = size;
	return p;
}

void save_microcode_patch(struct ucode_cpu_info *uci, void *data, unsigned int size)
{
	struct microcode_header_intel *mc_hdr = (struct microcode_header_intel *)data;
	struct ucode_patch *iter, *tmp, *p = nullptr;
	bool prev_found = false;

	list_for_each_entry_safe(iter, tmp, &microcode_cache, plist) {
		struct microcode_header_intel *mc_saved_hdr = (struct microcode_header_intel *)iter->data;
		unsigned int sig = mc_saved_hdr->sig, pf = mc_saved_hdr->pf;

		if (!find_matching_signature(data, sig, (int)pf))
			continue;
		prev_found = true;
		if (mc_hdr->rev <= mc_saved_hdr->rev)
			continue;

		p = memdup_patch(data, size);
		if (!p) {
			pr_err("Error allocating buffer %p\n", data);
		} else {
			list_replace(&iter->plist, &p->plist);
			kfree(iter->data);
			kfree(iter);
		}
	}

	if (!prev_found) {
		p = memdup_patch(data, size);
		if (!p)
			pr_err("Error allocating buffer for %p\n", data);
		else
			list_add_tail(&p->plist, &microcode_cache);
	}

	if (!p)
		return;
	if (!find_matching_signature(p->data, uci->cpu_sig.sig, (int)uci->cpu_sig.pf))
		return;
	intel_ucode_patch = (struct microcode_intel *)p->data;
}

/* The first cached update newer than @uci's revision that fits it. */
static struct microcode_intel *find_patch(struct ucode_cpu_info *uci)
{
	struct ucode_patch *iter;
	list_for_each_entry(iter, &microcode_cache, plist) {
		struct microcode_header_intel *phdr = (struct microcode_header_intel *)iter->data;
		if (phdr->rev <= uci->cpu_sig.rev)
			continue;
		if (!find_matching_signature(phdr, uci->cpu_sig.sig, (int)uci->cpu_sig.pf))
			continue;
		return (struct microcode_intel *)iter->data;
	}
	return nullptr;
}

struct microcode_intel *scan_microcode(void *data, size_t size, struct ucode_cpu_info *uci, bool save)
{
	struct microcode_header_intel *mc_header;
	struct microcode_intel *patch = nullptr;
	unsigned int mc_size;

	while (size) {
		if (size < sizeof(struct microcode_header_intel))
			break;
		mc_header = (struct microcode_header_intel *)data;
		mc_size = get_totalsize(mc_header);
		if (!mc_size || mc_size > size || microcode_sanity_check(data, 0) < 0)
			break;

		size -= mc_size;

		if (!find_matching_signature(data, uci->cpu_sig.sig, (int)uci->cpu_sig.pf)) {
			data = (u8 *)data + mc_size;
			continue;
		}

		if (save) {
			save_microcode_patch(uci, data, mc_size);
			goto next;
		}

		if (!patch) {
			if (!has_newer_microcode(data, uci->cpu_sig.sig, (int)uci->cpu_sig.pf,
						 (int)uci->cpu_sig.rev))
				goto next;
		} else {
			struct microcode_header_intel *phdr = &patch->hdr;
			if (!has_newer_microcode(data, phdr->sig, (int)phdr->pf, (int)phdr->rev))
				goto next;
		}
		patch = (struct microcode_intel *)data;
next:
		data = (u8 *)data + mc_size;
	}

	if (size)
		return nullptr;
	return patch;
}

/* --- CPU state ------------------------------------------------------------------------------ */

static unsigned int intel_read_revision(void)
{
	/* The revision is latched by CPUID(1) after the MSR is cleared. */
	wrmsr(MSR_IA32_UCODE_REV, 0, 0);
	(void)cpuid_eax(1);
	u32 lo, hi;
	rdmsr(MSR_IA32_UCODE_REV, lo, hi);
	(void)lo;
	return hi;
}

static unsigned int intel_platform_flags(unsigned int sig)
{
	unsigned int family = x86_cpuid_family_of(sig);
	unsigned int model = x86_model(sig);
	if (model >= 5 || family > 6) {
		u32 lo, hi;
		rdmsr(MSR_IA32_PLATFORM_ID_NR, lo, hi);
		(void)lo;
		return 1U << ((hi >> 18) & 7);
	}
	return 0;
}

static int collect_cpu_info_early(struct ucode_cpu_info *uci)
{
	memset(uci, 0, sizeof(*uci));
	unsigned int sig = cpuid_eax(1);
	uci->cpu_sig.sig = sig;
	uci->cpu_sig.pf = intel_platform_flags(sig);
	uci->cpu_sig.rev = intel_read_revision();
	uci->valid = 1;
	return 0;
}

static int collect_cpu_info(int cpu_num, struct cpu_signature *csig)
{
	static struct cpu_signature prev;
	struct cpuinfo_x86 *c = &cpu_data(cpu_num);

	memset(csig, 0, sizeof(*csig));
	csig->sig = cpuid_eax(0x00000001);
	csig->pf = intel_platform_flags(csig->sig);
	csig->rev = c->microcode;

	if (csig->sig != prev.sig || csig->pf != prev.pf || csig->rev != prev.rev) {
		pr_info("sig=0x%x, pf=0x%x, revision=0x%x\n", csig->sig, csig->pf, csig->rev);
		prev = *csig;
	}
	return 0;
}

static void print_ucode_info(struct ucode_cpu_info *uci, unsigned int date)
{
	pr_info_once("microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n",
		     uci->cpu_sig.rev, date & 0xffff, date >> 24, (date >> 16) & 0xff);
}

static int apply_microcode_early(struct ucode_cpu_info *uci, bool early)
{
	struct microcode_intel *mc = (struct microcode_intel *)uci->mc;
	if (!mc)
		return 0;

	unsigned int rev = intel_read_revision();
	if (rev >= mc->hdr.rev) {
		uci->cpu_sig.rev = rev;
		return 0;
	}

	/* Write back the caches before the update: some parts need it. */
	__asm__ __volatile__("wbinvd" ::: "memory");
	u64 addr = (unsigned long)mc->bits;
	wrmsr(MSR_IA32_UCODE_WRITE, (u32)addr, (u32)(addr >> 32));

	rev = intel_read_revision();
	if (rev != mc->hdr.rev)
		return -1;

	uci->cpu_sig.rev = rev;
	if (early)
		print_ucode_info(uci, mc->hdr.date);
	return 0;
}

static struct microcode_intel *__load_ucode_intel(struct ucode_cpu_info *uci)
{
	char name[30];
	unsigned int sig = cpuid_eax(1);
	struct cpio_data cp = {};

	snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", x86_cpuid_family_of(sig),
		 x86_model(sig), x86_stepping(sig));
	if (!get_builtin_firmware(&cp, name))
		cp = find_microcode_in_initrd(ucode_path, false);
	if (!(cp.data && cp.size))
		return nullptr;

	collect_cpu_info_early(uci);
	return scan_microcode(cp.data, cp.size, uci, false);
}

void __init load_ucode_intel_bsp(void)
{
	struct ucode_cpu_info uci;
	struct microcode_intel *patch = __load_ucode_intel(&uci);
	if (!patch)
		return;
	uci.mc = patch;
	(void)apply_microcode_early(&uci, true);
}

void load_ucode_intel_ap(void)
{
	struct ucode_cpu_info uci;
	struct microcode_intel *patch = intel_ucode_patch;
	bool searched = false;

	if (!patch) {
		patch = __load_ucode_intel(&uci);
		searched = true;
		if (!patch)
			return;
		intel_ucode_patch = patch;
	}

	uci.mc = patch;
	if (!apply_microcode_early(&uci, true) || searched)
		return;

	/*
	 * The remembered update did not take (mixed steppings): search once more for this CPU.
	 * One search ends it; the CPU keeps its revision if that update fails too.
	 */
	intel_ucode_patch = nullptr;
	patch = __load_ucode_intel(&uci);
	if (!patch)
		return;
	intel_ucode_patch = patch;
	uci.mc = patch;
	(void)apply_microcode_early(&uci, true);
}

void reload_ucode_intel(void)
{
	struct ucode_cpu_info uci;
	collect_cpu_info_early(&uci);
	struct microcode_intel *p = find_patch(&uci);
	if (!p)
		return;
	uci.mc = p;
	(void)apply_microcode_early(&uci, false);
}

int save_microcode_in_initrd_intel(void)
{
	struct ucode_cpu_info uci;
	struct cpio_data cp = {};

	intel_ucode_patch = nullptr;
	if (!get_builtin_firmware(&cp, "intel-ucode"))
		cp = find_microcode_in_initrd(ucode_path, false);
	if (!(cp.data && cp.size))
		return 0;
	collect_cpu_info_early(&uci);
	(void)scan_microcode(cp.data, cp.size, &uci, true);
	return 0;
}

/* --- late loading --------------------------------------------------------------------------- */

static enum ucode_state apply_microcode_intel(int cpu)
{
	static unsigned int prev_rev;
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	enum ucode_state ret;

	if (WARN_ON((int)smp_processor_id() != cpu))
		return UCODE_ERROR;

	struct microcode_intel *mc = find_patch(uci);
	if (!mc) {
		mc = (struct microcode_intel *)uci->mc;
		if (!mc)
			return UCODE_NFOUND;
	}

	unsigned int rev = intel_read_revision();
	if (rev >= mc->hdr.rev) {
		ret = UCODE_OK;
		goto out;
	}

	__asm__ __volatile__("wbinvd" ::: "memory");
	{
		u64 addr = (unsigned long)mc->bits;
		wrmsr(MSR_IA32_UCODE_WRITE, (u32)addr, (u32)(addr >> 32));
	}
	rev = intel_read_revision();
	if (rev != mc->hdr.rev) {
		pr_err("CPU%d update to revision 0x%x failed\n", cpu, mc->hdr.rev);
		return UCODE_ERROR;
	}
	if (rev != prev_rev) {
		pr_info("updated to revision 0x%x, date = %04x-%02x-%02x\n", rev, mc->hdr.date & 0xffff,
			mc->hdr.date >> 24, (mc->hdr.date >> 16) & 0xff);
		prev_rev = rev;
	}
	ret = UCODE_UPDATED;
out:
	uci->cpu_sig.rev = rev;
	c->microcode = rev;
	if (!cpu)
		boot_cpu_data.microcode = rev;
	return ret;
}

enum ucode_state generic_load_microcode(int cpu, struct iov_iter *iter)
{
	struct ucode_cpu_info *uci = &per_cpu(ucode_cpu_info, cpu);
	unsigned int curr_mc_size = 0, new_mc_size = 0;
	u8 *new_mc = nullptr, *mc = nullptr;
	int new_rev = (int)uci->cpu_sig.rev;
	enum ucode_state ret = UCODE_OK;

	while (iov_iter_count(iter)) {
		struct microcode_header_intel mc_header;
		unsigned int mc_size, data_size;

		if (!copy_from_iter_full(&mc_header, sizeof(mc_header), iter)) {
			pr_err("error! Truncated or inaccessible header in microcode data file\n");
			break;
		}
		mc_size = get_totalsize(&mc_header);
		if (mc_size < sizeof(mc_header)) {
			pr_err("error! Bad data in microcode data file (totalsize too small)\n");
			break;
		}
		data_size = mc_size - (unsigned int)sizeof(mc_header);
		if (data_size > iov_iter_count(iter)) {
			pr_err("error! Bad data in microcode data file (truncated file?)\n");
			break;
		}

		/* For performance reasons, reuse mc area when possible. */
		if (!mc || mc_size > curr_mc_size) {
			kfree(mc);
			mc = (u8 *)kmalloc(mc_size, GFP_KERNEL);
			if (!mc)
				break;
			curr_mc_size = mc_size;
		}

		memcpy(mc, &mc_header, sizeof(mc_header));
		data_size = mc_size - (unsigned int)sizeof(mc_header);
		if (!copy_from_iter_full(mc + sizeof(mc_header), data_size, iter) ||
		    microcode_sanity_check(mc, 1) < 0)
			break;

		unsigned int csig = uci->cpu_sig.sig;
		int cpf = (int)uci->cpu_sig.pf;
		if (has_newer_microcode(mc, csig, cpf, new_rev)) {
			kfree(new_mc);
			new_rev = (int)mc_header.rev;
			new_mc = mc;
			new_mc_size = mc_size;
			mc = nullptr; /* trigger new kmalloc */
			ret = UCODE_NEW;
		}
	}

	kfree(mc);

	if (iov_iter_count(iter)) {
		kfree(new_mc);
		return UCODE_ERROR;
	}
	if (!new_mc)
		return UCODE_NFOUND;

	kfree(uci->mc);
	uci->mc = new_mc;

	/* Keep a copy for CPUs that start later and for resume. */
	save_microcode_patch(uci, new_mc, new_mc_size);

	pr_debug("CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n", cpu,
		 (unsigned int)new_rev, uci->cpu_sig.rev);
	return ret;
}

bool is_blacklisted(unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	/* Late loading on model 79 with microcode below 0x0b000021 can hang the machine. */
	if (c->x86 == 6 && c->x86_model == 0x4F && c->x86_stepping == 0x01 &&
	    llc_size_per_core > 2621440 && c->microcode < 0x0b000021) {
		pr_err_once("Erratum BDF90: late loading with revision < 0x0b000021 (0x%x) disabled.\n",
			    c->microcode);
		pr_err_once("Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
		return true;
	}
	return false;
}

/* No firmware loader in this kernel: nothing can be requested by name. */
static enum ucode_state request_microcode_fw(int cpu, struct device *device, bool refresh_fw)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	char name[30];

	if (is_blacklisted(cpu))
		return UCODE_NFOUND;
	snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model, c->x86_stepping);
	pr_debug("data file %s load failed\n", name);
	return UCODE_NFOUND;
}

static enum ucode_state request_microcode_user(int cpu, user_ptr<const void> buf, size_t size)
{
	if (is_blacklisted(cpu))
		return UCODE_NFOUND;
	struct iovec iov = { user_ptr<void>(buf), size };
	struct iov_iter iter;
	iov_iter_init(&iter, WRITE, &iov, 1, size);
	return generic_load_microcode(cpu, &iter);
}

static const struct microcode_ops microcode_intel_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_fw,
	.microcode_fini_cpu = nullptr,
	.apply_microcode = apply_microcode_intel,
	.collect_cpu_info = collect_cpu_info,
};

static unsigned int calc_llc_size_per_core(struct cpuinfo_x86 *c)
{
	u64 llc_size = (u64)c->x86_cache_size * 1024;
	unsigned int cores = c->x86_max_cores ? c->x86_max_cores : 1;
	return (unsigned int)(llc_size / cores);
}

const struct microcode_ops *__init init_intel_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Intel CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	llc_size_per_core = calc_llc_size_per_core(c);
	return &microcode_intel_ops;
}
