/*
 * Microcode file formats on buffers built here: Intel update checks, fit and "newer" rules, the
 * file parser and cache; AMD container and patch checks, the per-id cache and container scans.
 * No update is ever written to the processor.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/uio.h>
#include <quarn/percpu.h>
#include <quarn/errno.h>
#include <asm/microcode.h>
#include <asm/microcode_intel.h>
#include <asm/microcode_amd.h>

/* --- Intel fixtures ------------------------------------------------------------------------- */

static u8 ibuf[3 * 2048 + 256] __aligned(16);

struct ext_sig_spec {
	unsigned int sig, pf;
};

/*
 * Writes one update at @at: @datasize 0 means the 2000-byte default. Checksums are made right
 * unless a test corrupts them afterwards. Returns its total size.
 */
static unsigned int make_intel(u8 *at, unsigned int sig, unsigned int pf, unsigned int rev,
			       unsigned int datasize, const ext_sig_spec *ext = nullptr,
			       unsigned int next = 0)
{
	auto *h = (struct microcode_header_intel *)at;
	unsigned int data = datasize ? datasize : DEFAULT_UCODE_DATASIZE;
	unsigned int ext_size = next ? EXT_HEADER_SIZE + next * EXT_SIGNATURE_SIZE : 0;
	unsigned int total = MC_HEADER_SIZE + data + ext_size;

	memset(at, 0, total);
	h->hdrver = 1;
	h->rev = rev;
	h->date = 0x03142024; /* 2024-03-14 */
	h->sig = sig;
	h->ldrver = 1;
	h->pf = pf;
	h->datasize = datasize;
	h->totalsize = datasize ? total : 0;
	for (unsigned int i = 0; i < data; i++)
		at[MC_HEADER_SIZE + i] = (u8)(i * 7 + rev);

	u32 sum = 0;
	for (unsigned int i = 0; i < (MC_HEADER_SIZE + data) / 4; i++)
		sum += ((u32 *)at)[i];
	h->cksum = -sum;

	if (next) {
		auto *et = (struct extended_sigtable *)(at + MC_HEADER_SIZE + data);
		et->count = next;
		for (unsigned int i = 0; i < next; i++) {
			et->sigs[i].sig = ext[i].sig;
			et->sigs[i].pf = ext[i].pf;
			et->sigs[i].cksum = h->sig + h->pf + h->cksum - ext[i].sig - ext[i].pf;
		}
		u32 esum = 0;
		for (unsigned int i = 0; i < ext_size / 4; i++)
			esum += ((u32 *)et)[i];
		et->cksum = -esum;
	}
	return total;
}

static void microcode_intel_sanity(struct ktest *t)
{
	/* datasize 0: a 2048-byte update with 2000 bytes of data and no extended table. */
	unsigned int total = make_intel(ibuf, 0x906ea, 0x2, 0xb4, 0);
	KEXPECT_EQ(t, total, 2048U);
	KEXPECT_EQ(t, get_totalsize((struct microcode_header_intel *)ibuf), 2048U);
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), 0);

	ibuf[100] ^= 1;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EINVAL); /* data checksum */

	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024);
	((struct microcode_header_intel *)ibuf)->hdrver = 2;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EINVAL);

	static const ext_sig_spec ext[] = { { 0x906eb, 0x1 }, { 0x906ec, 0x4 } };
	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024, ext, 2);
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), 0);

	/* A 24-byte extended table is neither 20 nor 20 plus a multiple of 12. */
	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024);
	auto *h = (struct microcode_header_intel *)ibuf;
	h->totalsize += 24;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EINVAL);

	/* Table size that disagrees with its count. */
	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024, ext, 2);
	((struct extended_sigtable *)(ibuf + MC_HEADER_SIZE + 1024))->count = 3;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EFAULT);

	/* An extended signature with the wrong checksum (table sum kept right). */
	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024, ext, 2);
	auto *et = (struct extended_sigtable *)(ibuf + MC_HEADER_SIZE + 1024);
	et->sigs[1].cksum += 1;
	et->cksum -= 1;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EINVAL);

	/* Data size larger than the total size. */
	make_intel(ibuf, 0x906ea, 0x2, 0xb4, 1024);
	h->totalsize = 1000;
	KEXPECT_EQ(t, microcode_sanity_check(ibuf, 1), -EINVAL);
}

static void microcode_intel_fit(struct ktest *t)
{
	static const ext_sig_spec ext[] = { { 0x806ec, 0x8 } };
	make_intel(ibuf, 0x906ea, 0x1, 0xb4, 1024, ext, 1);
	static const struct {
		unsigned int sig;
		int pf;
		int fits;
	} rows[] = {
		{ 0x906ea, 0x1, 1 },  /* header pair */
		{ 0x906ea, 0x3, 1 },  /* shares a bit */
		{ 0x906ea, 0x2, 0 },  /* flags 0x2 do not fit an update for 0x1 */
		{ 0x906eb, 0x1, 0 },  /* other signature */
		{ 0x806ec, 0x8, 1 },  /* extended table */
		{ 0x806ec, 0x1, 0 },
	};
	for (const auto &r : rows)
		KEXPECT_EQ(t, find_matching_signature(ibuf, r.sig, r.pf), r.fits);

	make_intel(ibuf, 0x906ea, 0, 0xb4, 1024);
	KEXPECT_EQ(t, find_matching_signature(ibuf, 0x906ea, 0), 1); /* both flags 0 */
	KEXPECT_EQ(t, has_newer_microcode(ibuf, 0x906ea, 0, 0xb3), 1);
	KEXPECT_EQ(t, has_newer_microcode(ibuf, 0x906ea, 0, 0xb4), 0);
}

static void microcode_intel_scan_and_cache(struct ktest *t)
{
	struct ucode_cpu_info uci = {};
	uci.cpu_sig = { 0x906ea, 0x2, 0xa0 };

	/* Newer-then-older: the newer one wins; an older one after it is skipped. */
	unsigned int a = make_intel(ibuf, 0x906ea, 0x2, 0xb0, 512);
	unsigned int b = make_intel(ibuf + a, 0x906ea, 0x2, 0xc0, 512);
	unsigned int c = make_intel(ibuf + a + b, 0x906ea, 0x2, 0xb8, 512);
	unsigned int d = make_intel(ibuf + a + b + c, 0x806ea, 0x2, 0xff, 512); /* another CPU */
	struct microcode_intel *p = scan_microcode(ibuf, a + b + c + d, &uci, false);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, p->hdr.rev, 0xc0U);

	/* Bytes left over (a truncated last update): nothing is chosen. */
	KEXPECT_TRUE(t, scan_microcode(ibuf, a + b + 40, &uci, false) == nullptr);

	/* The file parser on the same bytes: UCODE_NEW, the CPU's update, and a cached copy. */
	struct ucode_cpu_info *cpu0 = &per_cpu(ucode_cpu_info, 0);
	struct ucode_cpu_info saved = *cpu0;
	*cpu0 = uci;
	struct kvec kv = { ibuf, a + b + c + d };
	struct iov_iter iter;
	iov_iter_kvec(&iter, WRITE, &kv, 1, kv.iov_len);
	KEXPECT_EQ(t, generic_load_microcode(0, &iter), UCODE_NEW);
	KASSERT_TRUE(t, cpu0->mc != nullptr);
	KEXPECT_EQ(t, ((struct microcode_intel *)cpu0->mc)->hdr.rev, 0xc0U);
	KEXPECT_TRUE(t, intel_ucode_patch != nullptr);
	KEXPECT_EQ(t, intel_ucode_patch->hdr.rev, 0xc0U);

	/* A newer update replaces its cached relative; an older one does not. */
	make_intel(ibuf, 0x906ea, 0x2, 0xd0, 512);
	save_microcode_patch(cpu0, ibuf, 48 + 512);
	KEXPECT_EQ(t, intel_ucode_patch->hdr.rev, 0xd0U);
	make_intel(ibuf, 0x906ea, 0x2, 0x90, 512);
	save_microcode_patch(cpu0, ibuf, 48 + 512);
	KEXPECT_EQ(t, intel_ucode_patch->hdr.rev, 0xd0U);
	unsigned int entries = 0;
	struct ucode_patch *it;
	list_for_each_entry(it, &microcode_cache, plist)
		entries++;
	KEXPECT_EQ(t, entries, 1U);

	/* A truncated file is an error; a file without a fitting update finds nothing. */
	kv.iov_len = a + 100;
	iov_iter_kvec(&iter, WRITE, &kv, 1, kv.iov_len);
	KEXPECT_EQ(t, generic_load_microcode(0, &iter), UCODE_ERROR);
	kv.iov_base = ibuf + a + b + c;
	kv.iov_len = d;
	iov_iter_kvec(&iter, WRITE, &kv, 1, kv.iov_len);
	KEXPECT_EQ(t, generic_load_microcode(0, &iter), UCODE_NFOUND);

	kfree(cpu0->mc);
	*cpu0 = saved;
}

/* --- AMD fixtures --------------------------------------------------------------------------- */

static u8 abuf[8192] __aligned(16);

struct amd_writer {
	u8 *base;
	size_t len;
	void u32v(u32 v) { memcpy(base + len, &v, 4); len += 4; }
	void equiv(u32 sig, u16 id)
	{
		struct equiv_cpu_entry e = { sig, 0, 0, id, 0 };
		memcpy(base + len, &e, sizeof(e));
		len += sizeof(e);
	}
	/* A container header for @n equivalence entries (the entries follow). */
	void container(unsigned int n)
	{
		u32v(UCODE_MAGIC);
		u32v(UCODE_EQUIV_CPU_TABLE_TYPE);
		u32v(n * 16);
	}
	void patch(u32 patch_id, u16 rev_id, u32 size, u32 nb_dev = 0)
	{
		u32v(UCODE_UCODE_TYPE);
		u32v(size);
		struct microcode_header_amd h = {};
		h.patch_id = patch_id;
		h.processor_rev_id = rev_id;
		h.nb_dev_id = nb_dev;
		memset(base + len, 0x5a, size);
		memcpy(base + len, &h, sizeof(h));
		len += size;
	}
};

static void microcode_amd_verify_patch(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/cpu/microcode/amd.cpp", 1);
	amd_writer w{ abuf, 0 };
	w.patch(0x08701021, 0x8012, 64); /* family 0xf + 8 = 0x17 */
	u32 psize = 0;
	KEXPECT_EQ(t, verify_patch(0x17, abuf, w.len, &psize, false), 0);
	KEXPECT_EQ(t, psize, 64U);
	KEXPECT_EQ(t, verify_patch(0x19, abuf, w.len, &psize, false), 1); /* other family: skipped */
	KEXPECT_EQ(t, verify_patch(0x17, abuf, 7, &psize, false), -1);    /* truncated section */
	KEXPECT_EQ(t, verify_patch(0x17, abuf, w.len - 1, &psize, false), -1); /* truncated patch */

	w.len = 0;
	w.u32v(2);
	w.u32v(64);
	KEXPECT_EQ(t, verify_patch(0x17, abuf, 72, &psize, false), -1); /* type */
	w.len = 0;
	w.patch(1, 0x8012, 64);
	((u32 *)abuf)[1] = 63;
	KEXPECT_EQ(t, verify_patch(0x17, abuf, 72, &psize, false), -1); /* too short */

	/* Family 0x14 allows 1824 bytes: 1825 is refused by the CPU's family limit. */
	w.len = 0;
	w.patch(1, 0x5010, 1825);
	KEXPECT_EQ(t, verify_patch(0x14, abuf, w.len, &psize, false), -1);
	w.len = 0;
	w.patch(1, 0x5010, 1824);
	KEXPECT_EQ(t, verify_patch(0x14, abuf, w.len, &psize, false), 0);

	/* Chipset-specific patches are refused. */
	w.len = 0;
	w.patch(0x0a001234, 0x8012, 64, 0x1022);
	KEXPECT_EQ(t, verify_patch(0x17, abuf, w.len, &psize, false), -1);

	/* Family 0x13 has no size rule: every patch is refused. */
	w.len = 0;
	w.patch(1, 0x4010, 64);
	KEXPECT_EQ(t, verify_patch(0x13, abuf, w.len, &psize, false), -1);

	/* Container headers. */
	w.len = 0;
	w.container(1);
	w.equiv(0x00830f10, 0x8310);
	KEXPECT_TRUE(t, verify_equivalence_table(abuf, w.len, false));
	KEXPECT_FALSE(t, verify_container(abuf, 12, false));
	KEXPECT_FALSE(t, verify_equivalence_table(abuf, w.len - 1, false));
	((u32 *)abuf)[0] = 0x12345678;
	KEXPECT_FALSE(t, verify_container(abuf, w.len, false));
	((u32 *)abuf)[0] = UCODE_MAGIC;
	((u32 *)abuf)[2] = 8;
	KEXPECT_FALSE(t, verify_equivalence_table(abuf, w.len, false));
}

static void microcode_amd_cache_and_scan(struct ktest *t)
{
	constexpr u32 sig = 0x00830f10; /* family 0x17 */
	struct ucode_cpu_info *cpu0 = &per_cpu(ucode_cpu_info, 0);
	struct ucode_cpu_info saved = *cpu0;
	cpu0->cpu_sig.sig = sig;

	/* Two patches for one id: the greater patch_id is cached, whichever comes first. */
	amd_writer w{ abuf, 0 };
	w.container(2);
	w.equiv(sig, 0x8310);
	w.equiv(0x00800f12, 0x8012);
	w.patch(0x08301055, 0x8310, 96);
	w.patch(0x08301039, 0x8310, 64);
	w.patch(0x08001250, 0x8012, 64);
	KEXPECT_EQ(t, __load_microcode_amd(0x17, abuf, w.len), UCODE_OK);
	struct ucode_patch *p = find_patch(0);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, p->patch_id, 0x08301055U);
	KEXPECT_EQ(t, p->size, 96U);

	/* Through the installer: newer than the CPU, so saved, bounded by the patch's size. */
	memset(amd_ucode_patch, 0xee, sizeof(amd_ucode_patch));
	KEXPECT_EQ(t, load_microcode_amd(true, 0x17, abuf, w.len), UCODE_NEW);
	KEXPECT_EQ(t, ((struct microcode_amd *)amd_ucode_patch)->hdr.patch_id, 0x08301055U);
	KEXPECT_EQ(t, amd_ucode_patch[95], 0x5a);
	KEXPECT_EQ(t, amd_ucode_patch[96], 0);

	/* A signature absent from the table, or mapped to id 0, finds nothing. */
	cpu0->cpu_sig.sig = 0x00a00f11;
	KEXPECT_TRUE(t, find_patch(0) == nullptr);
	w.len = 0;
	w.container(1);
	w.equiv(0x00a00f11, 0);
	w.patch(0x0a001234, 0xa011, 64);
	KEXPECT_EQ(t, load_microcode_amd(false, 0x19, abuf, w.len), UCODE_OK);
	KEXPECT_TRUE(t, find_patch(0) == nullptr);

	/* A malformed section fails the whole install and empties the cache. */
	w.len = 0;
	w.container(1);
	w.equiv(sig, 0x8310);
	w.patch(0x08301055, 0x8310, 64);
	w.u32v(UCODE_UCODE_TYPE);
	w.u32v(4000); /* runs past the end */
	cpu0->cpu_sig.sig = sig;
	KEXPECT_EQ(t, load_microcode_amd(false, 0x17, abuf, w.len), UCODE_ERROR);
	KEXPECT_TRUE(t, find_patch(0) == nullptr);

	/* Early scan: the second container is reached after a first without our patch. */
	w.len = 0;
	w.container(1);
	w.equiv(0x00800f12, 0x8012);
	w.patch(0x08001250, 0x8012, 64);
	size_t second = w.len;
	w.container(1);
	w.equiv(sig, 0x8310);
	w.patch(0x08301072, 0x8310, 80);
	struct cont_desc desc = {};
	desc.cpuid_1_eax = sig;
	scan_containers(abuf, w.len, &desc);
	KASSERT_TRUE(t, desc.mc != nullptr);
	KEXPECT_EQ(t, desc.mc->hdr.patch_id, 0x08301072U);
	KEXPECT_EQ(t, desc.psize, 80U);
	KEXPECT_TRUE(t, desc.data == abuf + second);
	KEXPECT_EQ(t, desc.size, w.len - second);

	exit_amd_microcode();
	*cpu0 = saved;
}

static void microcode_loader_off_under_hypervisor(struct ktest *t)
{
	/* QEMU sets the hypervisor bit: the loader stays disabled and no driver starts. */
	KEXPECT_TRUE(t, dis_ucode_ldr);
}

KTEST_SUITE(microcode, KTEST_CASE(microcode_intel_sanity), KTEST_CASE(microcode_intel_fit),
	    KTEST_CASE(microcode_intel_scan_and_cache), KTEST_CASE(microcode_amd_verify_patch),
	    KTEST_CASE(microcode_amd_cache_and_scan), KTEST_CASE(microcode_loader_off_under_hypervisor));
