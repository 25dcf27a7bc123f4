/* XArray: cursor walks, stores with node creation and shrinking, marks, searches and ID allocation. */
#include <quarn/kernel.h>
#include <quarn/xarray.h>
#include <quarn/slab.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/rcupdate.h>
#include <quarn/radix-tree.h>

/*
 * Readers take no lock, only the RCU read side: a node that leaves the tree is marked
 * (array = XA_RCU_FREE) and goes back to the cache only after a grace period, so a reader
 * still walking it sees retry entries or the old contents, never a reused node. Slot and head
 * pointers are read once per step.
 */

/* The whole-array lookups below walk under the RCU read side for their whole run. */
namespace {
class [[nodiscard]] rcu_read_scope {
public:
	rcu_read_scope() { rcu_read_lock(); }
	~rcu_read_scope() { rcu_read_unlock(); }
	rcu_read_scope(const rcu_read_scope &) = delete;
	rcu_read_scope &operator=(const rcu_read_scope &) = delete;
};
} // namespace

static inline bool xa_track_free(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
static inline bool xa_zero_busy(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }
static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark) { xa->xa_flags |= XA_FLAGS_MARK(mark); }
static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark) { xa->xa_flags &= ~XA_FLAGS_MARK(mark); }
static inline void *xa_zero_to_null(void *e) { return xa_is_zero(e) ? nullptr : e; }

static inline bool node_get_mark(const struct xa_node *n, unsigned int off, xa_mark_t m)
{
	return (n->marks[m] >> off) & 1;
}
/* Both return the bit's old value. */
static inline bool node_set_mark(struct xa_node *n, unsigned int off, xa_mark_t m)
{
	return __test_and_set_bit(off, &n->marks[m]);
}
static inline bool node_clear_mark(struct xa_node *n, unsigned int off, xa_mark_t m)
{
	return __test_and_clear_bit(off, &n->marks[m]);
}
static inline bool node_any_mark(const struct xa_node *n, xa_mark_t m) { return n->marks[m] != 0; }
static inline void node_mark_all(struct xa_node *n, xa_mark_t m) { n->marks[m] = ~0UL; }

static inline bool xas_top(const struct xa_node *node) { return node <= XAS_RESTART; }
static inline bool xas_not_node(const struct xa_node *node) { return ((unsigned long)node & 3) || !node; }
static inline bool xas_frozen(const struct xa_node *node) { return (unsigned long)node & 2; }

static inline unsigned int get_offset(unsigned long index, const struct xa_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}
static inline void xas_set_offset(struct xa_state *xas)
{
	xas->xa_offset = (unsigned char)get_offset(xas->xa_index, xas->xa_node);
}
static inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;

	xas->xa_index &= ~(XA_CHUNK_MASK << shift);
	xas->xa_index += offset << shift;
}
static inline void xas_next_offset(struct xa_state *xas)
{
	unsigned long offset = ++xas->xa_offset;

	xas_move_index(xas, offset);
}
static inline void *set_bounds(struct xa_state *xas)
{
	xas->xa_node = XAS_BOUNDS;
	return nullptr;
}
static inline unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}
static inline void xas_update(struct xa_state *xas, struct xa_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}

static void xa_node_free(struct xa_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

/* Free every spare node the cursor still holds. */
void xas_destroy(struct xa_state *xas)
{
	struct xa_node *next, *node = xas->xa_alloc;

	while (node) {
		next = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		node = next;
	}
	xas->xa_alloc = nullptr;
}

bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	xas->xa_alloc = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_RESTART;
	return true;
}

static void xas_unlock_type(struct xa_state *xas)
{
	unsigned int type = xas->xa->xa_flags & 3;

	if (type == XA_FLAGS_LOCK_IRQ)
		spin_unlock_irq(&xas->xa->xa_lock);
	else
		spin_unlock(&xas->xa->xa_lock);
}
static void xas_lock_type(struct xa_state *xas)
{
	unsigned int type = xas->xa->xa_flags & 3;

	if (type == XA_FLAGS_LOCK_IRQ)
		spin_lock_irq(&xas->xa->xa_lock);
	else
		spin_lock(&xas->xa->xa_lock);
}

/* As xas_nomem, for callers holding xa_lock: a sleeping allocation drops the lock around it. */
bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	if (gfpflags_allow_blocking(gfp)) {
		xas_unlock_type(xas);
		xas->xa_alloc = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		xas_lock_type(xas);
	} else {
		xas->xa_alloc = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_RESTART;
	return true;
}

static struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	struct xa_node *parent = xas->xa_node;
	struct xa_node *node = xas->xa_alloc;

	if (xas_invalid(xas))
		return nullptr;
	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;

		if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		xas_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->shift = (u8)shift;
	node->count = 0;
	node->nr_values = 0;
	node->parent = parent;
	node->array = xas->xa;
	return node;
}

void *xas_start(struct xa_state *xas)
{
	void *entry;

	if (xas_valid(xas) && xas->xa_node) {
		/* Reload from the current node. */
		return READ_ONCE(xas->xa_node->slots[xas->xa_offset]);
	}
	if (xas_error(xas))
		return nullptr;
	entry = READ_ONCE(xas->xa->xa_head);
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->xa_node = nullptr;
	return entry;
}

static void *xas_descend(struct xa_state *xas, struct xa_node *node)
{
	unsigned int offset = get_offset(xas->xa_index, node);
	void *entry = READ_ONCE(node->slots[offset]);

	xas->xa_node = node;
	if (xa_is_sibling(entry)) {
		offset = (unsigned int)xa_to_sibling(entry);
		entry = READ_ONCE(node->slots[offset]);
	}
	xas->xa_offset = (unsigned char)offset;
	return entry;
}

void *xas_load(struct xa_state *xas)
{
	void *entry;

	/* A full walk from the top: a cursor left on a node may have moved index since. */
	if (xas_valid(xas))
		xas->xa_node = XAS_RESTART;
	entry = xas_start(xas);
	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);

		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

/* The highest index the store at the cursor covers. */
static unsigned long xas_max(const struct xa_state *xas)
{
	unsigned long max = xas->xa_index;

	if (xas->xa_shift || xas->xa_sibs) {
		unsigned long mask = ((xas->xa_sibs + 1UL) << xas->xa_shift) - 1;

		max |= mask;
		/* A range starting at 0 must not end in the head: force one level more. */
		if (mask == max)
			max++;
	}
	return max;
}

/* Add levels on top until the tree reaches the cursor's index; returns the top's shift + 6. */
static int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas_max(xas);

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return (int)(shift + XA_CHUNK_SHIFT);
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	xas->xa_node = nullptr;

	while (max > max_index(head)) {
		node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		node->slots[0] = head;
		for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}
		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			xa_to_node(head)->parent = node;
		}
		head = xa_mk_node(node);
		__atomic_store_n(&xa->xa_head, head, __ATOMIC_RELEASE);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}
	xas->xa_node = node;
	return (int)shift;
}

void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;
	unsigned int order = xas->xa_shift;
	void *entry;
	void **slot;
	int shift;

	if (xas_top(node)) {
		entry = xa->xa_head;
		xas->xa_node = nullptr;
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		entry = xa->xa_head;
		slot = &xa->xa_head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else if (node) {
		shift = node->shift;
		entry = node->slots[xas->xa_offset];
		slot = &node->slots[xas->xa_offset];
	} else {
		shift = 0;
		entry = xa->xa_head;
		slot = &xa->xa_head;
	}

	while (shift > (int)order) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, (unsigned int)shift);
			if (!node)
				break;
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			__atomic_store_n(slot, xa_mk_node(node), __ATOMIC_RELEASE);
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

/* Free a whole subtree; every entry in it becomes a retry entry first. */
static void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = node->slots[offset];

		if (xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			node->slots[offset] = XA_RETRY_ENTRY;
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct xa_node *parent = node->parent;

			offset = node->offset + 1U;
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

static void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;

	for (;;) {
		void *entry;

		if (node->count != 1)
			break;
		entry = node->slots[0];
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->xa_node = XAS_BOUNDS;
		__atomic_store_n(&xa->xa_head, entry, __ATOMIC_RELEASE);
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);
		node->count = 0;
		node->nr_values = 0;
		if (!xa_is_node(entry))
			node->slots[0] = XA_RETRY_ENTRY;
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		node->parent = nullptr;
	}
}

/* Free nodes that became empty, upwards; shrink the tree when the top is reached. */
static void xas_delete_node(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	for (;;) {
		struct xa_node *parent;

		if (node->count) {
			if (node == xa_to_node(xas->xa->xa_head))
				xas_shrink(xas);
			return;
		}
		parent = node->parent;
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		xa_node_free(node);
		if (!parent) {
			xas->xa->xa_head = nullptr;
			xas->xa_node = XAS_BOUNDS;
			return;
		}
		parent->slots[xas->xa_offset] = nullptr;
		parent->count--;
		node = parent;
		xas_update(xas, node);
	}
}

/* A multi-index store keeps one copy of each mark, on its first slot. */
static void xas_squash_marks(const struct xa_state *xas)
{
	unsigned long sibs = ((1UL << xas->xa_sibs) - 1) << (xas->xa_offset + 1);

	if (xas->xa_sibs >= BITS_PER_LONG - 1)
		sibs = ~0UL << (xas->xa_offset + 1);
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		unsigned long *word = &xas->xa_node->marks[mark];

		if (!(*word & sibs))
			continue;
		*word |= 1UL << xas->xa_offset;
		*word &= ~sibs;
	}
}

static void update_node(struct xa_state *xas, struct xa_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;
	node->count = (u8)(node->count + count);
	node->nr_values = (u8)(node->nr_values + values);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

void *xas_store(struct xa_state *xas, void *entry)
{
	struct xa_node *node;
	void **slot = &xas->xa->xa_head;
	unsigned int offset, max;
	int count = 0, values = 0;
	void *first, *next;
	bool value = xa_is_value(entry);

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);

		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}
	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	if (node && xas->xa_shift < node->shift)
		xas->xa_sibs = 0;
	if (first == entry && !xas->xa_sibs)
		return first;

	next = first;
	offset = xas->xa_offset;
	max = xas->xa_offset + xas->xa_sibs;
	if (node) {
		slot = &node->slots[offset];
		if (xas->xa_sibs)
			xas_squash_marks(xas);
	}
	if (!entry)
		xas_init_marks(xas);

	for (;;) {
		__atomic_store_n(slot, entry, __ATOMIC_RELEASE);
		if (xa_is_node(next) && (!node || node->shift))
			xas_free_nodes(xas, xa_to_node(next));
		if (!node)
			break;
		count += !next - !entry;
		values += !xa_is_value(first) - !value;
		if (entry) {
			if (offset == max)
				break;
			if (!xa_is_sibling(entry))
				entry = xa_mk_sibling(xas->xa_offset);
		} else {
			if (offset == XA_CHUNK_MASK)
				break;
		}
		next = node->slots[++offset];
		if (!xa_is_sibling(next)) {
			if (!entry && offset > max)
				break;
			first = next;
		}
		slot++;
	}
	update_node(xas, node, count, values);
	return first;
}

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (!xa_marked(xas->xa, mark))
		xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (xa_marked(xas->xa, mark))
		xa_mark_clear(xas->xa, mark);
}

/* An emptied slot loses its marks; in an allocating array it becomes free again. */
void xas_init_marks(const struct xa_state *xas)
{
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

void xas_pause(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;
	xas->xa_node = XAS_RESTART;
	if (node) {
		unsigned long offset = xas->xa_offset;

		while (++offset < XA_CHUNK_SIZE) {
			if (!xa_is_sibling(node->slots[offset]))
				break;
		}
		xas->xa_index &= ~0UL << node->shift;
		xas->xa_index += (offset - xas->xa_offset) << node->shift;
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

void *__xas_next(struct xa_state *xas)
{
	if (!xas_frozen(xas->xa_node))
		xas->xa_index++;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);
	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset++;
	while (xas->xa_offset == XA_CHUNK_SIZE) {
		xas->xa_offset = xas->xa_node->offset + 1;
		xas->xa_node = xas->xa_node->parent;
		if (!xas->xa_node)
			return set_bounds(xas);
	}
	for (;;) {
		void *entry = xas->xa_node->slots[xas->xa_offset];

		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void *__xas_prev(struct xa_state *xas)
{
	if (!xas_frozen(xas->xa_node))
		xas->xa_index--;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);
	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset--;
	while (xas->xa_offset == 255) {
		xas->xa_offset = (unsigned char)(xas->xa_node->offset - 1);
		xas->xa_node = xas->xa_node->parent;
		if (!xas->xa_node)
			return set_bounds(xas);
	}
	for (;;) {
		void *entry = xas->xa_node->slots[xas->xa_offset];

		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void *xas_find(struct xa_state *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
		return nullptr;
	if (xas->xa_index > max)
		return set_bounds(xas);
	if (!xas->xa_node) {
		xas->xa_index = 1;
		return set_bounds(xas);
	} else if (xas->xa_node == XAS_RESTART) {
		entry = xas_load(xas);
		if (entry || xas_not_node(xas->xa_node))
			return entry;
	} else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
		xas->xa_offset = (unsigned char)(((xas->xa_index - 1) & XA_CHUNK_MASK) + 1);
	}

	xas_next_offset(xas);
	while (xas->xa_node && xas->xa_index <= max) {
		if (xas->xa_offset == XA_CHUNK_SIZE) {
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xas->xa_node->parent;
			continue;
		}
		entry = xas->xa_node->slots[xas->xa_offset];
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;
		xas_next_offset(xas);
	}
	if (!xas->xa_node)
		xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

static unsigned int xas_find_chunk(struct xa_state *xas, bool advance, xa_mark_t mark)
{
	unsigned long offset = xas->xa_offset;

	if (advance)
		offset++;
	if (offset < XA_CHUNK_SIZE) {
		unsigned long data = xas->xa_node->marks[mark] & (~0UL << offset);

		if (data)
			return (unsigned int)__ffs(data);
	}
	return XA_CHUNK_SIZE;
}

void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;
	unsigned int offset;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (xas->xa_index > max)
		goto max;
	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	} else if (xas_top(xas->xa_node)) {
		advance = false;
		entry = xas->xa->xa_head;
		xas->xa_node = nullptr;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->xa, mark))
				return entry;
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}

	while (xas->xa_index <= max) {
		if (xas->xa_offset == XA_CHUNK_SIZE) {
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xas->xa_node->parent;
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}
		if (!advance) {
			entry = xas->xa_node->slots[xas->xa_offset];
			if (xa_is_sibling(entry)) {
				xas->xa_offset = (unsigned char)xa_to_sibling(entry);
				xas_move_index(xas, xas->xa_offset);
			}
		}
		offset = xas_find_chunk(xas, advance, mark);
		if (offset > xas->xa_offset) {
			advance = false;
			xas_move_index(xas, offset);
			/* The index may have wrapped past the top of the space. */
			if (xas->xa_index - 1 >= max)
				goto max;
			xas->xa_offset = (unsigned char)offset;
			if (offset == XA_CHUNK_SIZE)
				continue;
		}
		entry = xas->xa_node->slots[xas->xa_offset];
		if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK)) {
			/* A mark without an entry cannot happen; step on rather than spin. */
			advance = true;
			continue;
		}
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	xas->xa_node = XAS_RESTART;
	return nullptr;
}

static void *xas_result(const struct xa_state *xas, void *curr)
{
	if (xas_error(xas))
		curr = xas->xa_node;
	return curr;
}

void *xa_load(struct xarray *xa, unsigned long index)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, index);
	void *entry;

	do {
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	return entry;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);

	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;
	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));
	return xas_result(&xas, xa_zero_to_null(curr));
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	do {
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));
	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;
	do {
		void *curr = xas_load(&xas);

		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;
	do {
		xas.xa_index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = (u32)xas.xa_index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	limit.min = max(min, *next);
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_clear_mark(&xas, mark);
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	spin_guard g(&xa->xa_lock);

	return __xa_store(xa, index, entry, gfp);
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	spin_guard g(&xa->xa_lock);

	return __xa_erase(xa, index);
}

void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	spin_guard g(&xa->xa_lock);

	return __xa_cmpxchg(xa, index, old, entry, gfp);
}

int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	spin_guard g(&xa->xa_lock);

	return __xa_insert(xa, index, entry, gfp);
}

int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	spin_guard g(&xa->xa_lock);

	return __xa_alloc(xa, id, entry, limit, gfp);
}

int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	spin_guard g(&xa->xa_lock);

	return __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	spin_guard g(&xa->xa_lock);

	__xa_set_mark(xa, index, mark);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	spin_guard g(&xa->xa_lock);

	__xa_clear_mark(xa, index, mark);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	return entry && xas_get_mark(&xas, mark);
}

int xa_get_order(struct xarray *xa, unsigned long index)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);
	unsigned int slot;
	int order = 0;

	if (!entry || !xas.xa_node || xas_invalid(&xas))
		return 0;
	for (;;) {
		slot = xas.xa_offset + (1U << order);
		if (slot >= XA_CHUNK_SIZE)
			break;
		if (!xa_is_sibling(xas.xa_node->slots[slot]))
			break;
		order++;
	}
	return order + xas.xa_node->shift;
}

static void *xas_find_filtered(struct xa_state *xas, unsigned long max, xa_mark_t filter)
{
	if (filter < XA_MAX_MARKS)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, *indexp);
	void *entry;

	do {
		entry = xas_find_filtered(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

/* The cursor stands inside a multi-index entry, past its first index. */
static bool xas_sibling(const struct xa_state *xas)
{
	const struct xa_node *node = xas->xa_node;
	unsigned long mask;

	if (!node)
		return false;
	mask = (XA_CHUNK_SIZE << node->shift) - 1;
	return (xas->xa_index & mask) > ((unsigned long)xas->xa_offset << node->shift);
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, *indexp + 1);
	void *entry;

	if (xas.xa_index == 0)
		return nullptr;
	for (;;) {
		entry = xas_find_filtered(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		if (xas_sibling(&xas))
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter)
{
	rcu_read_scope rcu;
	XA_STATE(xas, xa, start);
	unsigned int i = 0;
	void *entry;

	if (!n)
		return 0;
	for (;;) {
		entry = xas_find_filtered(&xas, max, filter);
		if (!entry)
			break;
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	return i;
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;
	void *entry;

	xas.xa_node = nullptr;
	spin_lock_irqsave(&xa->xa_lock, flags);
	entry = xa->xa_head;
	xa->xa_head = nullptr;
	xas_init_marks(&xas);
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	spin_unlock_irqrestore(&xa->xa_lock, flags);
}

static void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	xas->xa_index = order < BITS_PER_LONG ? (index >> order) << order : 0;
	xas->xa_shift = (unsigned char)(order - (order % XA_CHUNK_SHIFT));
	xas->xa_sibs = (unsigned char)((1U << (order % XA_CHUNK_SHIFT)) - 1);
	xas->xa_node = XAS_RESTART;
}

/* The widest entry that starts at first, fits in one node and does not pass last. */
static void xas_set_range(struct xa_state *xas, unsigned long first, unsigned long last)
{
	unsigned int shift = 0;
	unsigned long sibs = last - first;
	unsigned long offset = XA_CHUNK_MASK;

	xas_set(xas, first);
	while ((first & XA_CHUNK_MASK) == 0) {
		if (sibs < XA_CHUNK_MASK)
			break;
		if (sibs == XA_CHUNK_MASK && offset < XA_CHUNK_MASK)
			break;
		shift += XA_CHUNK_SHIFT;
		if (offset == XA_CHUNK_MASK)
			offset = sibs & XA_CHUNK_MASK;
		sibs >>= XA_CHUNK_SHIFT;
		first >>= XA_CHUNK_SHIFT;
	}
	offset = first & XA_CHUNK_MASK;
	if (offset + sibs > XA_CHUNK_MASK)
		sibs = XA_CHUNK_MASK - offset;
	if ((((first + sibs + 1) << shift) - 1) > last)
		sibs -= 1;
	xas->xa_shift = (unsigned char)shift;
	xas->xa_sibs = (unsigned char)sibs;
}

void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_internal(entry)))
		return XA_ERROR(-EINVAL);
	if (last < first)
		return XA_ERROR(-EINVAL);
	do {
		unsigned long start = first;

		spin_lock(&xa->xa_lock);
		if (entry) {
			unsigned int order = BITS_PER_LONG;

			if (last + 1)
				order = (unsigned int)__ffs(last + 1);
			xas_set_order(&xas, last, order);
			xas_create(&xas, true);
			if (xas_error(&xas))
				goto unlock;
		}
		do {
			xas_set_range(&xas, start, last);
			xas_store(&xas, entry);
			if (xas_error(&xas))
				goto unlock;
			start += (xas.xa_sibs + 1UL) << xas.xa_shift;
		} while (start <= last && start != 0);
unlock:
		spin_unlock(&xa->xa_lock);
	} while (xas_nomem(&xas, gfp));
	return xas_result(&xas, nullptr);
}
