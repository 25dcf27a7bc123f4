/*
 * Resource trees: placing, inserting, allocating, adjusting and releasing nodes of the memory
 * and I/O-port trees, with their conflict rules, and the busy regions that drivers claim.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include "resource_internal.h"
#include <quarn/memblock.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

struct resource ioport_resource = {
	.start = 0,
	.end = 0xffff,
	.name = "PCI IO",
	.flags = RES_TYPE_IO,
};

struct resource iomem_resource = {
	.start = 0,
	.end = ~(resource_size_t)0,
	.name = "PCI mem",
	.flags = RES_TYPE_MEM,
};

/*
 * Guards the links of both trees, exclusive for everyone, queries included. Lock order:
 * resource_lock, then bootmem_resource_lock.
 */
DEFINE_SPINLOCK(resource_lock);

/* Nodes from boot memory cannot be given back one at a time: freed ones are kept for reuse. */
static DEFINE_SPINLOCK(bootmem_resource_lock);
static struct resource *bootmem_resource_free;  /* guarded by bootmem_resource_lock */

/*
 * Nodes made before the general allocator exists come from boot memory and, once freed, wait
 * on bootmem_resource_free for reuse: boot memory cannot be given back one node at a time, and
 * after start-up the free ranges memblock still lists belong to the page allocator. Later nodes
 * come from the general allocator and go back to it.
 */
static struct resource *alloc_resource(gfp_t gfp)
{
	{
		spin_guard g(&bootmem_resource_lock);
		struct resource *res = bootmem_resource_free;
		if (res) {
			bootmem_resource_free = res->sibling;
			g.unlock();
			memset(res, 0, sizeof(*res));
			return res;
		}
	}
	if (slab_is_available())
		return (struct resource *)kzalloc(sizeof(struct resource), gfp);
	return (struct resource *)memblock_alloc(sizeof(struct resource), alignof(struct resource));
}

static void free_resource(struct resource *res)
{
	if (!res)
		return;
	if (PageSlab(compound_head(virt_to_page(res)))) {
		kfree(res);
		return;
	}
	spin_guard g(&bootmem_resource_lock);
	res->sibling = bootmem_resource_free;
	bootmem_resource_free = res;
}

/* Type-aware containment; a node whose address is not assigned yet contains nothing. */
static bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags & RES_UNSET) || (r2->flags & RES_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

/* Caller holds resource_lock. Returns null when linked, else the conflict. */
static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	lockdep_assert_held(&resource_lock);
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;

	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

/* Caller holds resource_lock. */
static int __release_resource(struct resource *old, bool release_child)
{
	lockdep_assert_held(&resource_lock);
	if (!old->parent)
		return -EINVAL;
	struct resource **p = &old->parent->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				/* The children take the node's place, in order. */
				struct resource *chd;
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
				old->child = nullptr;
			}
			old->parent = nullptr;
			old->sibling = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

/* Caller holds resource_lock. */
static void __release_child_resources(struct resource *r)
{
	lockdep_assert_held(&resource_lock);
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		/* Keep the size and flags so that the node can be assigned again later. */
		resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

void release_child_resources(struct resource *r)
{
	spin_guard g(&resource_lock);
	__release_child_resources(r);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	spin_guard g(&resource_lock);
	return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	spin_guard g(&resource_lock);
	return __release_resource(old, true);
}

int remove_resource(struct resource *old)
{
	spin_guard g(&resource_lock);
	return __release_resource(old, false);
}

/* --- free-space search and allocation -------------------------------------------------- */

static resource_size_t simple_align_resource(void *data, const struct resource *avail,
					     resource_size_t size, resource_size_t align)
{
	return avail->start;
}

static void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

/*
 * Finds room for `size` bytes inside `root` under the constraint; the space of `old` (the node
 * being moved, or null) counts as free. Caller holds resource_lock.
 */
static int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
			   resource_size_t size, const struct resource_constraint *constraint)
{
	lockdep_assert_held(&resource_lock);
	struct resource *this_res = root->child;
	struct resource tmp = *new_res, avail, alloc;
	resource_size_t align = constraint->align ? constraint->align : 1;

	tmp.start = root->start;
	/* Skip past an allocated resource that starts at 0, since the gap below it is empty. */
	if (this_res && this_res->start == root->start) {
		tmp.start = (this_res == old) ? old->start : this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		if (this_res)
			tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			arch_remove_reservations(&tmp);

			avail.start = ALIGN(tmp.start, align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~RES_UNSET;
			/* An aligned start below the candidate's means the alignment wrapped. */
			if (avail.start >= tmp.start && avail.end >= avail.start) {
				alloc.flags = avail.flags;
				alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
								 align);
				alloc.end = alloc.start + size - 1;
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		if (!this_res || this_res->end == root->end)
			break;
		if (this_res != old)
			tmp.start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

/* Moves or resizes a linked node. Children pin a node in place. */
static int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			       const struct resource_constraint *constraint)
{
	struct resource new_res = *old;
	spin_guard g(&resource_lock);

	int err = __find_resource(root, old, &new_res, newsize, constraint);
	if (err)
		return err;
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		return 0;
	}
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
		return 0;
	}
	__release_resource(old, true);
	old->start = new_res.start;
	old->end = new_res.end;
	/* The space was found free under the same lock: this cannot conflict. */
	struct resource *conflict = __request_resource(root, old);
	BUG_ON(conflict);
	return 0;
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint constraint = {
		.min = min,
		.max = max,
		.align = align,
		.alignf = alignf ? alignf : simple_align_resource,
		.alignf_data = alignf_data,
	};

	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);

	spin_guard g(&resource_lock);
	int err = __find_resource(root, nullptr, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	return err;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	spin_guard g(&resource_lock);
	for (struct resource *res = root->child; res; res = res->sibling)
		if (res->start == start)
			return res;
	return nullptr;
}

/* --- insertion -------------------------------------------------------------------------- */

/*
 * Places `new_res` as deep as it fits, adopting the nodes it covers. Caller holds
 * resource_lock. Returns null or the conflict.
 */
static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	lockdep_assert_held(&resource_lock);
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_res))  /* inserted twice */
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	/* Every node to adopt must lie wholly inside the new one. */
	for (next = first;; next = next->sibling) {
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	spin_guard g(&resource_lock);
	return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void __init insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;
	spin_guard g(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);
		if (!conflict || conflict == root || conflict == new_res)
			break;
		/* Widen to cover the conflict and try again. */
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
	}
}

/* --- adjusting -------------------------------------------------------------------------- */

/* Caller holds resource_lock. */
static int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	lockdep_assert_held(&resource_lock);
	struct resource *parent = res->parent;
	resource_size_t end = start + size - 1;

	/* An empty or wrapping interval lies inside nothing. */
	if (end < start)
		return -EBUSY;
	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		struct resource *tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	res->start = start;
	res->end = end;
	return 0;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	spin_guard g(&resource_lock);
	return __adjust_resource(res, start, size);
}

resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (RES_SIZEALIGN | RES_STARTALIGN)) {
	case RES_SIZEALIGN:
		return resource_size(res);
	case RES_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

/* --- split reservation ------------------------------------------------------------------ */

static struct resource *new_split_piece(const char *name, resource_size_t start,
					resource_size_t end, unsigned long type)
{
	struct resource *res = alloc_resource(GFP_ATOMIC);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = type | RES_BUSY;
	res->desc = IORES_DESC_NONE;
	return res;
}

/* Claims the free top-level parts of [start, end]. Caller holds resource_lock. */
static void __reserve_region_with_split(struct resource *root, resource_size_t start,
					resource_size_t end, const char *name)
{
	lockdep_assert_held(&resource_lock);
	unsigned long type = resource_type(root);
	struct resource *res = new_split_piece(name, start, end, type);
	struct resource *next_res = nullptr;

	if (!res)
		return;
	for (;;) {
		struct resource *conflict = __request_resource(root, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}
		/* The conflict covers the whole piece. */
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			if (WARN_ON(next_res))
				free_resource(next_res);
			break;
		}
		if (conflict->start > res->start) {
			/* Keep the part below the conflict; the part above becomes a second piece. */
			resource_size_t old_end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < old_end) {
				next_res = new_split_piece(name, conflict->end + 1, old_end, type);
				if (!next_res) {
					free_resource(res);
					break;
				}
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

void __init reserve_region_with_split(struct resource *root, resource_size_t start,
				      resource_size_t end, const char *name)
{
	bool abort = false;
	spin_guard g(&resource_lock);
	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       (unsigned long long)start, (unsigned long long)end, root);
		if (start > root->end || end < root->start) {
			abort = true;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
			       (unsigned long long)start, (unsigned long long)end);
		}
		dump_stack();
	}
	if (!abort)
		__reserve_region_with_split(root, start, end, name);
}

/* --- busy regions ----------------------------------------------------------------------- */

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	spin_guard g(&resource_lock);
	for (;;) {
		res->flags = (parent->flags & (RES_TYPE_MASK | RES_SYSRAM)) | RES_BUSY | (unsigned)flags;
		res->desc = parent->desc;

		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR", conflict->name,
				conflict, res);
		/* A window that contains the request: the claim descends into it. */
		if (conflict != parent && !(conflict->flags & RES_BUSY)) {
			parent = conflict;
			continue;
		}
		/*
		 * A busy region, muxed or not, is refused: waiting for a muxed region to be released
		 * needs sleeping, which comes with the scheduler.
		 */
		g.unlock();
		free_resource(res);
		return nullptr;
	}
	return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	{
		spin_guard g(&resource_lock);
		struct resource **p = &parent->child;
		for (;;) {
			struct resource *res = *p;
			if (!res)
				break;
			if (res->start <= start && res->end >= end) {
				if (!(res->flags & RES_BUSY)) {
					p = &res->child;
					continue;
				}
				if (res->start != start || res->end != end)
					break;
				*p = res->sibling;
				res->parent = nullptr;
				g.unlock();
				free_resource(res);
				return;
			}
			p = &res->sibling;
		}
	}
	pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
		(unsigned long long)end);
}

/* --- reserve= --------------------------------------------------------------------------- */

#define MAXRESERVE 4
static struct resource reserve[MAXRESERVE];
static int reserved;  /* successful reservations over all reserve= options */

static int __init reserve_setup(char *str)
{
	for (;;) {
		unsigned int io_start, io_num;
		if (get_option(&str, (int *)&io_start) != 2)
			break;
		if (get_option(&str, (int *)&io_num) == 0)
			break;
		if (reserved >= MAXRESERVE)
			continue;

		struct resource *res = &reserve[reserved];
		struct resource *parent;
		if (io_start < 0x10000) {
			res->flags = RES_TYPE_IO;
			parent = &ioport_resource;
		} else {
			res->flags = RES_TYPE_MEM;
			parent = &iomem_resource;
		}
		res->name = "reserved";
		res->start = io_start;
		res->end = (u32)(io_start + io_num - 1);  /* 32-bit arithmetic: wraps modulo 2^32 */
		res->flags |= RES_BUSY;
		res->desc = IORES_DESC_NONE;
		res->child = nullptr;
		if (request_resource(parent, res) == 0)
			reserved++;
	}
	return 1;
}
__setup("reserve=", reserve_setup);
