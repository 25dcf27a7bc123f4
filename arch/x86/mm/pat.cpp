/*
 * Page attribute table: programming the PAT register, the cache-mode translation tables, and
 * the registry of memory types of physical ranges (RAM pages in two page flags, other ranges
 * in an interval tree) that keeps one range from being mapped with two conflicting types.
 */
#define pr_fmt(fmt) "x86/PAT: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/rbtree_augmented.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/pat.h>
#include <asm/memtype.h>
#include <asm/mtrr.h>
#include <asm/set_memory.h>
#include <quarn/io.h>
#include <asm/x86_init.h>
#include <quarn/fs.h>
#include <uapi/quarn/fcntl.h>
#include <asm/devmem.h>
#include <asm/kdebugfs.h>
#include <quarn/debugfs.h>
#include "mm_internal.h"

static bool pat_disabled;
static bool pat_initialized;
static bool boot_cpu_done;
static bool init_cm_done;
static int pat_debug_enable;

#define dprintk(fmt, ...)                                 \
	do {                                              \
		if (pat_debug_enable)                     \
			pr_info(fmt, ##__VA_ARGS__);      \
	} while (0)


enum {
	PAT_UC = 0,
	PAT_WC = 1,
	PAT_WT = 4,
	PAT_WP = 5,
	PAT_WB = 6,
	PAT_UC_MINUS = 7,
};

static constexpr u64 pat_slots(u64 p0, u64 p1, u64 p2, u64 p3, u64 p4, u64 p5, u64 p6, u64 p7)
{
	return p0 | p1 << 8 | p2 << 16 | p3 << 24 | p4 << 32 | p5 << 40 | p6 << 48 | p7 << 56;
}
/* Write-through in slot 7: a CPU that ignores the PAT bit lands in slot 3, uncached. */
static constexpr u64 PAT_FULL = pat_slots(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WP, PAT_UC_MINUS, PAT_WT);
static constexpr u64 PAT_FOUR = pat_slots(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC);
static constexpr u64 PAT_EMULATED = pat_slots(PAT_WB, PAT_WT, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WT, PAT_UC_MINUS, PAT_UC);
static_assert(PAT_FULL == 0x0407050600070106ULL && PAT_FOUR == 0x0007010600070106ULL &&
	      PAT_EMULATED == 0x0007040600070406ULL);

bool pat_enabled(void)
{
	return pat_initialized;
}

void pat_disable(const char *reason)
{
	if (pat_disabled)
		return;
	if (boot_cpu_done) {
		WARN_ONCE(1, "x86/PAT: PAT cannot be disabled after initialization\n");
		return;
	}
	pat_disabled = true;
	pr_info("%s\n", reason);
}

static int __init nopat(char *str)
{
	(void)str;
	pat_disable("PAT support disabled.");
	return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *str)
{
	(void)str;
	pat_debug_enable = 1;
	return 0;
}
__setup("debugpat", pat_debug_setup);

const char *cattr_name(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB: return "write-back";
	case _PAGE_CACHE_MODE_WC: return "write-combining";
	case _PAGE_CACHE_MODE_UC_MINUS: return "uncached-minus";
	case _PAGE_CACHE_MODE_UC: return "uncached";
	case _PAGE_CACHE_MODE_WT: return "write-through";
	case _PAGE_CACHE_MODE_WP: return "write-protected";
	default: return "broken";
	}
}

void __init_cache_modes(u64 pat)
{
	char pat_msg[33];
	pat_msg[32] = 0;
	for (int i = 7; i >= 0; i--) {
		enum page_cache_mode cache;
		const char *cache_mode;
		switch ((pat >> (i * 8)) & 7) {
		case PAT_UC: cache = _PAGE_CACHE_MODE_UC; cache_mode = "UC  "; break;
		case PAT_WC: cache = _PAGE_CACHE_MODE_WC; cache_mode = "WC  "; break;
		case PAT_WT: cache = _PAGE_CACHE_MODE_WT; cache_mode = "WT  "; break;
		case PAT_WP: cache = _PAGE_CACHE_MODE_WP; cache_mode = "WP  "; break;
		case PAT_UC_MINUS: cache = _PAGE_CACHE_MODE_UC_MINUS; cache_mode = "UC- "; break;
		default: cache = _PAGE_CACHE_MODE_WB; cache_mode = "WB  "; break;
		}
		memcpy(pat_msg + 4 * i, cache_mode, 4);
		update_cache_mode_entry((unsigned)i, cache);
	}
	pr_info("Configuration [0-7]: %s\n", pat_msg);
	init_cm_done = true;
}

static void pat_bsp_init(u64 pat)
{
	if (!boot_cpu_has(X86_FEATURE_PAT)) {
		pat_disable("PAT not supported by CPU.");
		return;
	}
	u64 tmp_pat = rdmsrl(MSR_IA32_CR_PAT);
	if (!tmp_pat) {
		pat_disable("PAT MSR is 0, disabled.");
		return;
	}
	wrmsrl(MSR_IA32_CR_PAT, pat);
	pat_initialized = true;
	__init_cache_modes(pat);
}

static void pat_ap_init(u64 pat)
{
	if (!boot_cpu_has(X86_FEATURE_PAT))
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	wrmsrl(MSR_IA32_CR_PAT, pat);
}

void init_cache_modes(void)
{
	if (init_cm_done)
		return;
	u64 pat = 0;
	if (boot_cpu_has(X86_FEATURE_PAT))
		pat = rdmsrl(MSR_IA32_CR_PAT);
	/* Without PAT the slots reproduce what PWT and PCD alone select. */
	if (!pat)
		pat = PAT_EMULATED;
	__init_cache_modes(pat);
}

void pat_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	u64 pat;

	if (pat_disabled)
		return;
	/* Their upper four slots are unreliable: the low four are repeated. */
	if ((c->x86_vendor == X86_VENDOR_INTEL) &&
	    (((c->x86 == 0x6) && (c->x86_model <= 0xd)) || ((c->x86 == 0xf) && (c->x86_model <= 0x6))))
		pat = PAT_FOUR;
	else
		pat = PAT_FULL;

	if (!boot_cpu_done) {
		pat_bsp_init(pat);
		boot_cpu_done = true;
	} else {
		pat_ap_init(pat);
	}
}

/* --- types of RAM pages ------------------------------------------------------------------ */

static constexpr unsigned long _PGMT_WB = 0;
static constexpr unsigned long _PGMT_WC = 1UL << PG_arch_1;
static constexpr unsigned long _PGMT_UC_MINUS = 1UL << PG_uncached;
static constexpr unsigned long _PGMT_WT = (1UL << PG_uncached) | (1UL << PG_arch_1);
static constexpr unsigned long _PGMT_MASK = _PGMT_WT;

static enum page_cache_mode get_page_memtype(struct page *pg)
{
	unsigned long pg_flags = READ_ONCE(pg->flags) & _PGMT_MASK;
	if (pg_flags == _PGMT_WB)
		return _PAGE_CACHE_MODE_WB;
	if (pg_flags == _PGMT_WC)
		return _PAGE_CACHE_MODE_WC;
	if (pg_flags == _PGMT_UC_MINUS)
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WT;
}

static void set_page_memtype(struct page *pg, enum page_cache_mode memtype)
{
	unsigned long memtype_flags;
	switch (memtype) {
	case _PAGE_CACHE_MODE_WC: memtype_flags = _PGMT_WC; break;
	case _PAGE_CACHE_MODE_UC_MINUS: memtype_flags = _PGMT_UC_MINUS; break;
	case _PAGE_CACHE_MODE_WT: memtype_flags = _PGMT_WT; break;
	default: memtype_flags = _PGMT_WB; break;
	}
	unsigned long old_flags = READ_ONCE(pg->flags), new_flags;
	do {
		new_flags = (old_flags & ~_PGMT_MASK) | memtype_flags;
	} while (!__atomic_compare_exchange_n(&pg->flags, &old_flags, new_flags, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}

static u64 sanitize_phys(u64 address)
{
	return address & ((1ULL << 52) - 1);
}

static bool is_untracked_pat_range(u64 start, u64 end)
{
	return x86_platform.is_untracked_pat_range ? x86_platform.is_untracked_pat_range(start, end)
						   : (start >= 0xa0000 && end <= 0x100000);
}

struct pagerange_state {
	unsigned long cur_pfn;
	int ram;
	int not_ram;
};

static int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages, void *arg)
{
	struct pagerange_state *state = (struct pagerange_state *)arg;
	state->not_ram |= initial_pfn > state->cur_pfn;
	state->ram |= total_nr_pages > 0;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct pagerange_state state = { start_pfn, 0, 0 };

	/* The legacy ISA area is never RAM here. */
	if (start_pfn < (1UL << (20 - PAGE_SHIFT)))
		start_pfn = 1UL << (20 - PAGE_SHIFT);
	state.cur_pfn = start_pfn;
	if (start_pfn >= end_pfn)
		return 0;
	int ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state, pagerange_is_ram_callback);
	return (ret > 0) ? -1 : (state.ram ? 1 : 0);
}

static int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req_type,
				  enum page_cache_mode *new_type)
{
	if (req_type == _PAGE_CACHE_MODE_WP) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	if (req_type == _PAGE_CACHE_MODE_UC) {
		/* RAM has no uncached tracking state: uncached-minus stands for it. */
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		struct page *page = pfn_to_page((unsigned long)pfn);
		enum page_cache_mode type = get_page_memtype(page);
		if (type != _PAGE_CACHE_MODE_WB) {
			pr_info("reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%x, req 0x%x\n",
				(unsigned long long)start, (unsigned long long)end - 1, type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}
	if (new_type)
		*new_type = req_type;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page((unsigned long)pfn), req_type);
	return 0;
}

static int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page((unsigned long)pfn), _PAGE_CACHE_MODE_WB);
	return 0;
}

/* --- the tree of non-RAM records --------------------------------------------------------- */

DEFINE_SPINLOCK(memtype_lock);
static struct rb_root memtype_rbroot = RB_ROOT;

static u64 memtype_end(const struct memtype *m)
{
	return m->end;
}
RB_DECLARE_CALLBACKS_MAX(static, memtype_rb_augment_cb, struct memtype, rb, u64, subtree_max_end,
			 memtype_end);

static int is_node_overlap(struct memtype *node, u64 start, u64 end)
{
	return !(node->start >= end || node->end <= start);
}

static u64 get_subtree_max_end(struct rb_node *node)
{
	return node ? rb_entry(node, struct memtype, rb)->subtree_max_end : 0;
}

/* The lowest record overlapping [start, end), or NULL. */
static struct memtype *memtype_rb_lowest_match(struct rb_root *root, u64 start, u64 end)
{
	struct rb_node *node = root->rb_node;
	struct memtype *last_lower = nullptr;

	while (node) {
		struct memtype *data = rb_entry(node, struct memtype, rb);
		if (get_subtree_max_end(node->rb_left) > start) {
			node = node->rb_left;
		} else if (is_node_overlap(data, start, end)) {
			last_lower = data;
			break;
		} else if (start >= data->start) {
			node = node->rb_right;
		} else {
			break;
		}
	}
	return last_lower;
}

enum { MEMTYPE_EXACT_MATCH = 0, MEMTYPE_END_MATCH = 1 };

static struct memtype *memtype_rb_match(struct rb_root *root, u64 start, u64 end, int match_type)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);
	while (match != nullptr && match->start < end) {
		if (match_type == MEMTYPE_EXACT_MATCH && match->start == start && match->end == end)
			return match;
		if (match_type == MEMTYPE_END_MATCH && match->start < start && match->end == end)
			return match;
		struct rb_node *node = rb_next(&match->rb);
		match = node ? rb_entry(node, struct memtype, rb) : nullptr;
	}
	return nullptr;
}

static int memtype_rb_check_conflict(struct rb_root *root, u64 start, u64 end,
				     enum page_cache_mode reqtype, enum page_cache_mode *newtype)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);
	enum page_cache_mode found_type = reqtype;

	if (match == nullptr)
		goto success;
	if (match->type != found_type && newtype == nullptr)
		goto failure;

	dprintk("Overlap at 0x%Lx-0x%Lx\n", (unsigned long long)match->start, (unsigned long long)match->end);
	found_type = match->type;
	for (struct rb_node *node = rb_next(&match->rb); node; node = rb_next(node)) {
		match = rb_entry(node, struct memtype, rb);
		if (match->start >= end)
			break;
		if (is_node_overlap(match, start, end) && match->type != found_type)
			goto failure;
	}
success:
	if (newtype)
		*newtype = found_type;
	return 0;

failure:
	pr_info("%s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm, current->pid,
		(unsigned long long)start, (unsigned long long)end, cattr_name(found_type),
		cattr_name(match->type));
	return -EBUSY;
}

static void memtype_rb_insert(struct rb_root *root, struct memtype *newdata)
{
	struct rb_node **node = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct memtype *data = rb_entry(*node, struct memtype, rb);
		parent = *node;
		if (data->subtree_max_end < newdata->end)
			data->subtree_max_end = newdata->end;
		if (newdata->start <= data->start)
			node = &((*node)->rb_left);
		else
			node = &((*node)->rb_right);
	}
	newdata->subtree_max_end = newdata->end;
	rb_link_node(&newdata->rb, parent, node);
	rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

int rbt_memtype_check_insert(struct memtype *new_, enum page_cache_mode *ret_type)
{
	lockdep_assert_held(&memtype_lock);
	int err = memtype_rb_check_conflict(&memtype_rbroot, new_->start, new_->end, new_->type, ret_type);
	if (err)
		return err;
	if (ret_type)
		new_->type = *ret_type;
	new_->subtree_max_end = new_->end;
	memtype_rb_insert(&memtype_rbroot, new_);
	return 0;
}

struct memtype *rbt_memtype_erase(u64 start, u64 end)
{
	lockdep_assert_held(&memtype_lock);
	struct memtype *data = memtype_rb_match(&memtype_rbroot, start, end, MEMTYPE_EXACT_MATCH);
	if (!data) {
		data = memtype_rb_match(&memtype_rbroot, start, end, MEMTYPE_END_MATCH);
		if (!data)
			return (struct memtype *)ERR_PTR(-EINVAL);
	}
	if (data->start == start) {
		rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
	} else {
		/* The tail of a larger record went: keep its head. */
		rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
		data->end = start;
		memtype_rb_insert(&memtype_rbroot, data);
		return nullptr;
	}
	return data;
}

struct memtype *rbt_memtype_lookup(u64 addr)
{
	lockdep_assert_held(&memtype_lock);
	return memtype_rb_lowest_match(&memtype_rbroot, addr, addr + PAGE_SIZE);
}

int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos)
{
	lockdep_assert_held(&memtype_lock);
	int i = 1;
	struct rb_node *node = rb_first(&memtype_rbroot);
	while (node && pos != i) {
		node = rb_next(node);
		i++;
	}
	if (node) {
		*out = *rb_entry(node, struct memtype, rb);
		return 0;
	}
	return 1;
}

/* --- reserving and freeing --------------------------------------------------------------- */

/* A write-back request is worth no more than the MTRRs give the range. */
static enum page_cache_mode pat_x_mtrr_type(u64 start, u64 end, enum page_cache_mode req_type)
{
	if (req_type == _PAGE_CACHE_MODE_WB) {
		u8 mtrr_type, uniform;
		mtrr_type = mtrr_type_lookup(start, end, &uniform);
		if (mtrr_type != MTRR_TYPE_WRBACK)
			return _PAGE_CACHE_MODE_UC_MINUS;
		return _PAGE_CACHE_MODE_WB;
	}
	return req_type;
}

int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type, enum page_cache_mode *new_type)
{
	start = sanitize_phys(start);
	end = sanitize_phys(end);
	if (start >= end) {
		WARN(1, "%s failed: [mem %#010Lx-%#010Lx], req %s\n", "reserve_memtype",
		     (unsigned long long)start, (unsigned long long)end - 1, cattr_name(req_type));
		return -EINVAL;
	}
	if (!pat_enabled()) {
		if (new_type)
			*new_type = req_type;
		return 0;
	}
	if (is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	enum page_cache_mode actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	struct memtype *new_ = (struct memtype *)kzalloc(sizeof(struct memtype), GFP_KERNEL);
	if (!new_)
		return -ENOMEM;
	new_->start = start;
	new_->end = end;
	new_->type = actual_type;

	int err;
	{
		spin_guard g(&memtype_lock);
		err = rbt_memtype_check_insert(new_, new_type);
	}
	if (err) {
		pr_info("reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
			(unsigned long long)start, (unsigned long long)end - 1, cattr_name(new_->type),
			cattr_name(req_type));
		kfree(new_);
		return err;
	}
	dprintk("reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n",
		(unsigned long long)start, (unsigned long long)end - 1, cattr_name(new_->type),
		cattr_name(req_type), new_type ? cattr_name(*new_type) : "-");
	return 0;
}

int free_memtype(u64 start, u64 end)
{
	if (!pat_enabled())
		return 0;
	start = sanitize_phys(start);
	end = sanitize_phys(end);
	if (is_untracked_pat_range(start, end))
		return 0;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	struct memtype *entry;
	{
		spin_guard g(&memtype_lock);
		entry = rbt_memtype_erase(start, end);
	}
	if (IS_ERR(entry)) {
		pr_info("%s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n", current->comm,
			current->pid, (unsigned long long)start, (unsigned long long)end - 1);
		return -EINVAL;
	}
	kfree(entry);
	dprintk("free_memtype request [mem %#010Lx-%#010Lx]\n", (unsigned long long)start,
		(unsigned long long)end - 1);
	return 0;
}

enum page_cache_mode lookup_memtype(u64 paddr)
{
	enum page_cache_mode rettype = _PAGE_CACHE_MODE_WB;

	if (is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return rettype;
	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE))
		return get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));

	spin_guard g(&memtype_lock);
	struct memtype *entry = rbt_memtype_lookup(paddr);
	return entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn)
{
	enum page_cache_mode cm = lookup_memtype((u64)pfn << PAGE_SHIFT);
	return cm == _PAGE_CACHE_MODE_UC || cm == _PAGE_CACHE_MODE_UC_MINUS || cm == _PAGE_CACHE_MODE_WC;
}

int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm)
{
	u64 mapped_end = ((u64)max_pfn_mapped << PAGE_SHIFT) - 1;
	if (base > mapped_end)
		return 0;
	if (!page_is_ram((unsigned long)(base >> PAGE_SHIFT)))
		return 0;

	unsigned long id_sz = (mapped_end + 1 <= base + size) ? (unsigned long)(mapped_end + 1 - base) : size;
	if (ioremap_change_attr((unsigned long)__va(base), id_sz, pcm) < 0) {
		pr_info("%s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n", current->comm,
			current->pid, cattr_name(pcm), (unsigned long long)base,
			(unsigned long long)(base + size - 1));
		return -EINVAL;
	}
	return 0;
}

bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm)
{
	if (x86_platform.is_untracked_pat_range ? x86_platform.is_untracked_pat_range(paddr, paddr + size)
						: (paddr >= 0xa0000 && paddr + size <= 0x100000))
		return true;
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

int io_reserve_memtype(resource_size_t start, resource_size_t end, enum page_cache_mode *type)
{
	resource_size_t size = end - start;
	enum page_cache_mode req_type = *type, new_type;

	WARN_ON_ONCE(iomem_map_sanity_check(start, (unsigned long)size));
	int ret = reserve_memtype(start, end, req_type, &new_type);
	if (ret)
		return ret;
	if (!is_new_memtype_allowed(start, (unsigned long)size, req_type, new_type) ||
	    kernel_map_sync_memtype(start, (unsigned long)size, new_type) < 0) {
		free_memtype(start, end);
		return -EBUSY;
	}
	*type = new_type;
	return 0;
}

void io_free_memtype(resource_size_t start, resource_size_t end)
{
	free_memtype(start, end);
}

int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size)
{
	enum page_cache_mode type = _PAGE_CACHE_MODE_WC;
	return io_reserve_memtype(start, start + size, &type);
}

void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size)
{
	io_free_memtype(start, start + size);
}

/* --- page-frame mappings of processes ------------------------------------------------------ */

static pgprot_t pgprot_with_cachemode(pgprot_t prot, enum page_cache_mode pcm)
{
	return __pgprot((pgprot_val(prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
}

int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
	int is_ram = pat_pagerange_is_ram(paddr, paddr + size);
	enum page_cache_mode want_pcm = pgprot2cachemode(*vma_prot), pcm;

	if (is_ram) {
		/* RAM keeps the type its pages carry; the mapping follows it. */
		if (!pat_enabled())
			return 0;
		pcm = lookup_memtype(paddr);
		if (want_pcm != pcm) {
			pr_warn("%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
				current->comm, current->pid, cattr_name(want_pcm), (unsigned long long)paddr,
				(unsigned long long)(paddr + size - 1), cattr_name(pcm));
			*vma_prot = pgprot_with_cachemode(*vma_prot, pcm);
		}
		return 0;
	}

	int ret = reserve_memtype(paddr, paddr + size, want_pcm, &pcm);
	if (ret)
		return ret;
	if (pcm != want_pcm) {
		if (strict_prot || !is_new_memtype_allowed(paddr, size, want_pcm, pcm)) {
			free_memtype(paddr, paddr + size);
			pr_err("%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, current->pid, cattr_name(want_pcm), (unsigned long long)paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			return -EINVAL;
		}
		*vma_prot = pgprot_with_cachemode(*vma_prot, pcm);
	}
	if (kernel_map_sync_memtype(paddr, size, pcm) < 0) {
		free_memtype(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

/* The reservation of a non-RAM range goes; RAM keeps the types its pages carry. */
static void free_pfn_range(u64 paddr, unsigned long size)
{
	if (pat_pagerange_is_ram(paddr, paddr + size) == 0)
		free_memtype(paddr, paddr + size);
}

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size)
{
	u64 paddr = (u64)pfn << PAGE_SHIFT;

	if (!vma || (addr == vma->vm_start && size == vma->vm_end - vma->vm_start)) {
		int ret = reserve_pfn_range(paddr, size, prot, 0);
		if (ret == 0 && vma)
			vma->vm_flags |= VM_PAT;
		return ret;
	}
	if (!pat_enabled())
		return 0;
	/* Part of an area: every page must already have the first page's type. */
	enum page_cache_mode pcm = lookup_memtype(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (lookup_memtype(paddr + off) != pcm)
			return -EINVAL;
	*prot = pgprot_with_cachemode(*prot, pcm);
	return 0;
}

void track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn)
{
	(void)vma;
	if (!pat_enabled())
		return;
	*prot = pgprot_with_cachemode(*prot, lookup_memtype((u64)pfn_t_to_pfn(pfn) << PAGE_SHIFT));
}

int track_pfn_copy(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_PAT))
		return 0;
	/* The child's copy takes its own reservation of the same range and type. */
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	resource_size_t paddr;
	unsigned long prot;
	if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	pgprot_t pgprot = __pgprot(prot);
	return reserve_pfn_range(paddr, vma_size, &pgprot, 1);
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
	if (vma && !(vma->vm_flags & VM_PAT))
		return;
	u64 paddr = (u64)pfn << PAGE_SHIFT;
	if (!paddr && !size) {
		resource_size_t phys;
		unsigned long prot;
		if (follow_phys(vma, vma->vm_start, 0, &prot, &phys)) {
			WARN_ON_ONCE(1);
			return;
		}
		paddr = phys;
		size = vma->vm_end - vma->vm_start;
	}
	if (pat_enabled())
		free_pfn_range(paddr, size);
	if (vma)
		vma->vm_flags &= ~VM_PAT;
}

void untrack_pfn_moved(struct vm_area_struct *vma)
{
	vma->vm_flags &= ~VM_PAT;
}

/* --- /dev/mem ------------------------------------------------------------------------------- */

unsigned long phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
				   unsigned long vma_prot)
{
	(void)file;
	(void)pfn;
	(void)size;
	/* No range is mapped encrypted: memory encryption is never active here. */
	return vma_prot & ~sme_me_mask;
}

bool phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				  unsigned long *vma_prot)
{
	(void)pfn;
	(void)size;
	enum page_cache_mode pcm = _PAGE_CACHE_MODE_WB;
	if (file->f_flags & O_DSYNC)
		pcm = _PAGE_CACHE_MODE_UC_MINUS;
	*vma_prot = (*vma_prot & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm);
	return true;
}

size_t pat_memtype_list_format(char *buf, size_t size)
{
	size_t len = (size_t)snprintf(buf, size, "PAT memtype list:\n");
	struct memtype entry;
	for (loff_t pos = 1;; pos++) {
		int err;
		{
			spin_guard g(&memtype_lock);
			err = rbt_memtype_copy_nth_element(&entry, pos);
		}
		if (err)
			break;
		len += (size_t)snprintf(len < size ? buf + len : nullptr, len < size ? size - len : 0,
					"%s @ 0x%Lx-0x%Lx\n", cattr_name(entry.type),
					(unsigned long long)entry.start, (unsigned long long)entry.end);
	}
	return len;
}

static ssize_t memtype_list_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
	size_t size = 4 * PAGE_SIZE;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	size_t len = min(pat_memtype_list_format(buf, size), size - 1);
	ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, buf, len);
	kfree(buf);
	return ret;
}

static const struct file_operations memtype_fops = {
	.llseek = default_llseek,
	.read = memtype_list_read,
};

static int __init pat_memtype_list_init(void)
{
	if (pat_enabled())
		debugfs_create_file("pat_memtype_list", 0400, arch_debugfs_dir, nullptr, &memtype_fops);
	return 0;
}
late_initcall(pat_memtype_list_init);
