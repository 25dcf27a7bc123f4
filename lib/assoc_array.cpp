/*
 * Associative array: the walk shared by lookup, insertion and deletion, iteration, edits that
 * are prepared with all their memory and applied in an order safe for RCU readers, collapse of
 * small branches on deletion, garbage collection and destruction.
 */
#include <quarn/assoc_array_priv.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/bug.h>

namespace {

inline struct assoc_array_ptr *load(struct assoc_array_ptr *const *p)
{
	return __atomic_load_n(p, __ATOMIC_CONSUME);
}

inline size_t shortcut_size(int skip_to_level)
{
	size_t keylen = (size_t)(skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	return sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long);
}

/* 4-bit slot of a key chunk at level. */
inline int chunk_slot(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

/*
 * Iterate over a subtree: the leaves of each node first, then its metadata slots in order;
 * back up through back pointers until reaching stop. Each pointer is read once, so a concurrent
 * writer can make objects appear twice but never skips one.
 */
int assoc_array_subtree_iterate(const struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
				int (*iterator)(const void *leaf, void *iterator_data), void *iterator_data)
{
	const struct assoc_array_node *node;
	const struct assoc_array_ptr *cursor = root, *ptr, *parent;
	int slot, ret;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		const struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		cursor = load(&shortcut->next_node);
	}
	node = assoc_array_ptr_to_node(cursor);
	{
		bool has_meta = false;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr = load(&node->slots[slot]);
			if (!ptr)
				continue;
			if (assoc_array_ptr_is_meta(ptr)) {
				has_meta = true;
				continue;
			}
			ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
		if (!has_meta)
			goto finished_node;
	}
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = load(&node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	/* Up to the parent, skipping back over a shortcut. */
	parent = load(&node->back_pointer);
	slot = node->parent_slot;
	if (parent == stop)
		return 0;
	if (assoc_array_ptr_is_shortcut(parent)) {
		const struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
		parent = load(&shortcut->back_pointer);
		slot = shortcut->parent_slot;
		if (parent == stop)
			return 0;
	}
	cursor = parent;
	slot++;
	goto continue_node;
}

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty,
	assoc_array_walk_found_terminal_node,
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;	/* node in which the leaf may be */
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

/* Follow the key down to the node where its object is or would go. */
enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
					      const struct assoc_array_ops *ops, const void *index_key,
					      struct assoc_array_walk_result *result)
{
	struct assoc_array_ptr *cursor = load(&array->root), *ptr;
	unsigned long segments;
	int level = 0;

	if (!cursor)
		return assoc_array_walk_tree_empty;

jumped:
	segments = ops->get_key_chunk(index_key, level);
	if (assoc_array_ptr_is_shortcut(cursor))
		goto follow_shortcut;

consider_node: {
	struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
	int slot = chunk_slot(segments, level);
	ptr = load(&node->slots[slot]);
	if (assoc_array_ptr_is_node(ptr)) {
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
			goto consider_node;
		goto jumped;
	}
	if (!assoc_array_ptr_is_meta(ptr)) {
		/* Empty or a leaf: the object is in this node or nowhere. */
		result->terminal_node.node = node;
		result->terminal_node.level = level;
		result->terminal_node.slot = slot;
		return assoc_array_walk_found_terminal_node;
	}
	cursor = ptr;
}

follow_shortcut: {
	struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
	int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
	BUG_ON(sc_level > shortcut->skip_to_level);
	do {
		/* Compare whole words of the key with the shortcut's, the last one cut at its end. */
		if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			segments = ops->get_key_chunk(index_key, sc_level);
		unsigned long sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
		unsigned long dissimilarity = segments ^ sc_segments;
		int word_end = (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) + ASSOC_ARRAY_KEY_CHUNK_SIZE;
		int next_sc_level;
		if (word_end > shortcut->skip_to_level) {
			int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
			dissimilarity &= ~(ULONG_MAX << shift);
			next_sc_level = shortcut->skip_to_level;
		} else {
			next_sc_level = word_end;
		}
		if (dissimilarity != 0) {
			result->wrong_shortcut.shortcut = shortcut;
			result->wrong_shortcut.level = level;
			result->wrong_shortcut.sc_level = sc_level;
			result->wrong_shortcut.sc_segments = sc_segments;
			result->wrong_shortcut.dissimilarity = dissimilarity;
			return assoc_array_walk_found_wrong_shortcut;
		}
		sc_level = next_sc_level;
	} while (sc_level < shortcut->skip_to_level);

	cursor = load(&shortcut->next_node);
	bool crossed = ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0;
	level = sc_level;
	if (crossed)
		goto jumped;
	goto consider_node;
}
}

/*
 * Free a subtree depth first: objects (when ops is given), nodes and shortcuts. The top's back
 * pointer must have been cleared; every back pointer and parent slot must agree.
 */
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *cursor = root, *parent = nullptr;
	struct assoc_array_node *node;
	int slot = -1;

	if (!cursor)
		return;

move_to_meta:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		BUG_ON(shortcut->back_pointer != parent);
		BUG_ON(slot != -1 && shortcut->parent_slot != slot);
		parent = cursor;
		cursor = shortcut->next_node;
		slot = -1;
		BUG_ON(!assoc_array_ptr_is_node(cursor));
	}
	node = assoc_array_ptr_to_node(cursor);
	BUG_ON(node->back_pointer != parent);
	BUG_ON(slot != -1 && node->parent_slot != slot);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			parent = cursor;
			cursor = ptr;
			goto move_to_meta;
		}
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	parent = node->back_pointer;
	slot = node->parent_slot;
	kfree(node);
	if (!parent)
		return;
	if (assoc_array_ptr_is_shortcut(parent)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
		BUG_ON(shortcut->next_node != cursor);
		cursor = parent;
		parent = shortcut->back_pointer;
		slot = shortcut->parent_slot;
		kfree(shortcut);
		if (!parent)
			return;
		BUG_ON(!assoc_array_ptr_is_node(parent));
	}
	cursor = parent;
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;
}

struct assoc_array_node *new_node()
{
	return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *new_n0 = new_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

/* Where a replacement for node (or a shortcut in its place) must be stored. */
struct assoc_array_ptr **slot_holding(struct assoc_array *array, struct assoc_array_ptr *back_pointer,
				      int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit,
					   const struct assoc_array_ops *ops, const void *index_key,
					   struct assoc_array_walk_result *result)
{
	struct assoc_array_node *node = result->terminal_node.node, *new_n0, *new_n1;
	struct assoc_array_ptr *ptr;
	int level = result->terminal_node.level;
	int free_slot = -1, next_slot, slot, i, j;
	bool have_meta;

	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

	/* An object with the same key is replaced in place. */
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->dead_leaf = node->slots[i];
			edit->leaf_p = &node->slots[i];
			edit->adjust_count_on = nullptr;
			edit->adjust_count_by = 0;
			return true;
		}
	}

	/* A free slot takes it (the highest-numbered one). */
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	/* Full: split it, or put a shortcut in front of it; two new nodes are needed either way. */
	new_n0 = new_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n1 = new_node();
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	have_meta = false;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			have_meta = true;
			continue;
		}
		unsigned long base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
		edit->segment_cache[i] = chunk_slot(base_seg, level);
	}

	if (!have_meta) {
		bool same = true;
		for (i = 1; i <= ASSOC_ARRAY_FAN_OUT; i++)
			same &= edit->segment_cache[i] == edit->segment_cache[0];
		if (same)
			goto all_leaves_cluster_together;
	}

	/* Node A (new_n0) takes the node's place; node B (new_n1) hangs below it. */
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = node->back_pointer;
	new_n0->parent_slot = node->parent_slot;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

do_split_node:
	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->nr_leaves_on_branch = 0;

	/*
	 * Find a slot value that two leaves share. Metadata never shares (its entries are 0xff):
	 * a leaf never has the key bits of a metadata slot of its node, so the 17 - M leaves
	 * fall into 16 - M values and two of them always meet.
	 */
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = edit->segment_cache[i];
		if (x == 0xff)
			continue;
		for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
			if (edit->segment_cache[j] == x)
				goto found_slot_for_multiple_occupancy;
	}
found_slot_for_multiple_occupancy:
	BUG_ON(i >= ASSOC_ARRAY_FAN_OUT);
	slot = edit->segment_cache[i];
	new_n1->parent_slot = slot;

	/* Metadata keeps its slot. */
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
	BUG_ON(new_n0->slots[slot] != nullptr);
	new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

	/* Leaves of the shared value go to node B, the others fill node A from the lowest slot. */
	free_slot = -1;
	next_slot = 0;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (assoc_array_ptr_is_meta(node->slots[i]))
			continue;
		if (edit->segment_cache[i] == slot) {
			new_n1->slots[next_slot++] = node->slots[i];
			new_n1->nr_leaves_on_branch++;
		} else {
			do {
				free_slot++;
			} while (new_n0->slots[free_slot] != nullptr);
			new_n0->slots[free_slot] = node->slots[i];
		}
	}
	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == slot) {
		edit->leaf_p = &new_n1->slots[next_slot++];
		edit->adjust_count_on = new_n1;
	} else {
		do {
			free_slot++;
		} while (new_n0->slots[free_slot] != nullptr);
		edit->leaf_p = &new_n0->slots[free_slot];
		edit->adjust_count_on = new_n0;
	}
	BUG_ON(next_slot <= 1);

	/* Children of the old node now hang off node A. */
	edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (!assoc_array_ptr_is_meta(ptr))
			continue;
		if (assoc_array_ptr_is_shortcut(ptr))
			edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		else
			edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
	}

	edit->set[0].ptr = slot_holding(edit->array, node->back_pointer, node->parent_slot);
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
	return true;

all_leaves_cluster_together: {
	/*
	 * All seventeen objects share this level's bits: a shortcut over the bits they all
	 * share replaces the node, followed by the split at the level where they differ.
	 */
	int diff = INT_MAX;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
		if (x < diff) {
			BUG_ON(x < 0);
			diff = x;
		}
	}
	BUG_ON(diff == INT_MAX);
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

	level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	size_t keylen = (size_t)(diff + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	auto *new_s0 = (struct assoc_array_shortcut *)kzalloc(
		sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL);
	if (!new_s0)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);
	edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
	new_s0->back_pointer = node->back_pointer;
	new_s0->parent_slot = node->parent_slot;
	new_s0->next_node = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
	new_n0->parent_slot = 0;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

	new_s0->skip_to_level = level;
	BUG_ON(level <= 0);
	for (size_t k = 0; k < keylen; k++)
		new_s0->index_key[k] = ops->get_key_chunk(index_key, (int)(k * ASSOC_ARRAY_KEY_CHUNK_SIZE));
	if (level & ASSOC_ARRAY_KEY_CHUNK_MASK)
		new_s0->index_key[keylen - 1] &= ~(ULONG_MAX << (level & ASSOC_ARRAY_KEY_CHUNK_MASK));

	/* Redo the slot values at the new level and split there. */
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		unsigned long base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), level);
		edit->segment_cache[i] = chunk_slot(base_seg, level);
	}
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = chunk_slot(ops->get_key_chunk(index_key, level), level);
	goto do_split_node;
}
}

/* The key leaves a shortcut part-way: split it around a new node at the differing level. */
bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
				     struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut, *new_s0, *new_s1;
	struct assoc_array_node *new_n0, *side;
	int level = result->wrong_shortcut.level;
	int sc_level = result->wrong_shortcut.sc_level;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;
	size_t keylen;

	/* The lowest differing bit, rounded down to a level, in the word that was compared. */
	int diff = __builtin_ctzl(dissimilarity);
	diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

	BUG_ON(shortcut->back_pointer && assoc_array_ptr_is_shortcut(shortcut->back_pointer));
	edit->set[0].ptr = slot_holding(edit->array, shortcut->back_pointer, shortcut->parent_slot);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	new_n0 = new_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	/*
	 * Node A must sit at level diff. Put straight into the shortcut's place it would sit one
	 * level below the parent node, or at level 0 as the root: a leading shortcut covers the
	 * bits in between when diff is beyond that.
	 */
	int direct_level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
	if (diff > direct_level) {
		keylen = (size_t)(diff + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
		new_s0 = (struct assoc_array_shortcut *)kzalloc(
			sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL);
		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;
		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;
		memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		/* Cut the last word at diff; a diff on a word boundary keeps the whole word. */
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
			new_s0->index_key[keylen - 1] &= ~(ULONG_MAX << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
	} else {
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = shortcut->parent_slot;
	}

	side = assoc_array_ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	/* The slot of node A that leads on to the old keys. */
	int sc_slot = chunk_slot(sc_segments, diff);

	level = diff + ASSOC_ARRAY_LEVEL_STEP;
	if (level < shortcut->skip_to_level) {
		/* A trailing shortcut from node A to the old next node. */
		keylen = (size_t)(shortcut->skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
		new_s1 = (struct assoc_array_shortcut *)kzalloc(
			sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL);
		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
		new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		memcpy(new_s1->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		/* The old next node hangs straight off node A. */
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = sc_slot;
		edit->set_backpointers[0] = &side->back_pointer;
		edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
		new_n0->slots[sc_slot] = assoc_array_node_to_ptr(side);
	}

	edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
	return true;
}

struct assoc_array_delete_collapse_context {
	struct assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	auto *collapse = (struct assoc_array_delete_collapse_context *)iterator_data;
	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

void assoc_array_rcu_cleanup(struct rcu_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (auto *meta : edit->excised_meta)
		if (meta)
			kfree(assoc_array_ptr_to_meta(meta));
	if (edit->excised_subtree) {
		BUG_ON(assoc_array_ptr_is_leaf(edit->excised_subtree));
		if (assoc_array_ptr_is_node(edit->excised_subtree))
			assoc_array_ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
		else
			assoc_array_ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
		assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	auto *edit = (struct assoc_array_edit *)kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL);
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

} // namespace

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_ptr *root = load(&array->root);
	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	struct assoc_array_walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;
	const struct assoc_array_node *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const struct assoc_array_ptr *ptr = load(&node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return nullptr;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct assoc_array_walk_result result;

	/* Objects are tagged pointers with bit 0 clear. */
	BUG_ON(assoc_array_ptr_is_meta((struct assoc_array_ptr *)object));

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	bool ok = false;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct assoc_array_walk_result result;
	struct assoc_array_node *node;
	int slot;

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->adjust_count_by = -1;

	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		goto not_found;
	node = result.terminal_node.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			goto found_leaf;
	}
not_found:
	assoc_array_cancel_edit(edit);
	return nullptr;

found_leaf:
	BUG_ON(array->nr_leaves_on_tree <= 0);
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	/* The last object: the whole tree goes. */
	if (array->nr_leaves_on_tree == 1) {
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	/* A small branch (the deleted object included) collapses into one node. */
	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		bool has_meta = false;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			has_meta |= assoc_array_ptr_is_meta(node->slots[i]);

		struct assoc_array_node *parent = node;
		for (;;) {
			struct assoc_array_ptr *ptr = parent->back_pointer;
			if (!ptr)
				break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
				if (!ptr)
					break;
			}
			struct assoc_array_node *grandparent = assoc_array_ptr_to_node(ptr);
			if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
				break;
			parent = grandparent;
		}

		/* Nothing to gain when the node holds only leaves and no ancestor was taken. */
		if (has_meta || parent != node) {
			node = parent;
			struct assoc_array_node *new_n0 = new_node();
			if (!new_n0) {
				assoc_array_cancel_edit(edit);
				return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
			}
			edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
			new_n0->back_pointer = node->back_pointer;
			new_n0->parent_slot = node->parent_slot;
			new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
			edit->adjust_count_on = new_n0;

			struct assoc_array_delete_collapse_context collapse = {
				new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0
			};
			assoc_array_subtree_iterate(assoc_array_node_to_ptr(node), node->back_pointer,
						    assoc_array_delete_collapse_iterator, &collapse);
			BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

			edit->set[1].ptr = slot_holding(array, node->back_pointer, node->parent_slot);
			edit->set[1].to = assoc_array_node_to_ptr(new_n0);
			edit->excised_subtree = assoc_array_node_to_ptr(node);
		}
	}
	return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	smp_wmb();
	if (edit->leaf_p)
		__atomic_store_n(edit->leaf_p, edit->leaf, __ATOMIC_RELEASE);

	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			*s.p = s.to;

	smp_wmb();
	for (auto *bp : edit->set_backpointers)
		if (bp)
			__atomic_store_n(bp, edit->set_backpointers_to, __ATOMIC_RELEASE);

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			__atomic_store_n(s.ptr, s.to, __ATOMIC_RELEASE);

	if (!edit->array->root) {
		edit->array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		struct assoc_array_node *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			struct assoc_array_ptr *ptr = node->back_pointer;
			if (!ptr)
				break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
				if (!ptr)
					break;
			}
			BUG_ON(!assoc_array_ptr_is_node(ptr));
			node = assoc_array_ptr_to_node(ptr);
		}
		edit->array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (auto *ptr : edit->new_meta)
		if (ptr)
			kfree(assoc_array_ptr_to_meta(ptr));
	kfree(edit);
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_node *node, *new_n;
	struct assoc_array_ptr *cursor, *ptr;
	struct assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
	unsigned long nr_leaves_on_tree = 0;
	int slot, nr_free, next_slot;

	if (!array->root)
		return 0;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;
	cursor = array->root;

descend:
	/* Copy a shortcut whole and continue below it. */
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		size_t size = shortcut_size(shortcut->skip_to_level);
		auto *new_s = (struct assoc_array_shortcut *)kmalloc(size, GFP_KERNEL);
		if (!new_s)
			goto enomem;
		memcpy(new_s, shortcut, size);
		new_s->back_pointer = new_parent;
		new_s->parent_slot = shortcut->parent_slot;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}

	node = assoc_array_ptr_to_node(cursor);
	new_n = new_node();
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	new_ptr_pp = nullptr;
	slot = 0;

continue_node:
	/* Keep the leaves the iterator wants; descend into subtrees. */
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
				new_n->slots[slot] = ptr;
			continue;
		}
		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

	/*
	 * Fold small child nodes into this one. A fold frees slots, which may let an earlier
	 * child fit after all, so repeat until nothing more folds.
	 */
	for (bool folded = true; folded;) {
		folded = false;
		nr_free = 0;
		new_n->nr_leaves_on_branch = 0;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr = new_n->slots[slot];
			if (!ptr)
				nr_free++;
			else if (assoc_array_ptr_is_leaf(ptr))
				new_n->nr_leaves_on_branch++;
		}
		next_slot = 0;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr = new_n->slots[slot];
			if (!ptr || assoc_array_ptr_is_leaf(ptr))
				continue;
			bool behind_shortcut = assoc_array_ptr_is_shortcut(ptr);
			if (behind_shortcut)
				ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
			struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
			if (!behind_shortcut && child->nr_leaves_on_branch <= (unsigned long)nr_free + 1) {
				new_n->slots[slot] = nullptr;
				nr_free++;
				if (slot < next_slot)
					next_slot = slot;
				for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
					struct assoc_array_ptr *p = child->slots[i];
					if (!p)
						continue;
					BUG_ON(assoc_array_ptr_is_meta(p));
					while (new_n->slots[next_slot])
						next_slot++;
					BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
					new_n->slots[next_slot++] = p;
					nr_free--;
					new_n->nr_leaves_on_branch++;
				}
				kfree(child);
				folded = true;
			} else {
				new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;
			}
		}
		/* Counts of slots before a fold were taken with the old layout: count again. */
	}
	nr_leaves_on_tree = new_n->nr_leaves_on_branch;

	/* A node holding nothing but one shortcut gives its place to that shortcut. */
	if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
			if ((ptr = new_n->slots[slot]))
				break;
		if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
			struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
			new_parent = new_n->back_pointer;
			slot = new_n->parent_slot;
			kfree(new_n);
			if (!new_parent) {
				new_s->back_pointer = nullptr;
				new_s->parent_slot = 0;
				new_root = ptr;
				goto gc_complete;
			}
			if (assoc_array_ptr_is_shortcut(new_parent)) {
				/* A shortcut right above is covered by this one: drop it too. */
				struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
				new_parent = new_s->back_pointer = s->back_pointer;
				slot = new_s->parent_slot = s->parent_slot;
				kfree(s);
				if (!new_parent) {
					new_s->parent_slot = 0;
					new_root = ptr;
					goto gc_complete;
				}
			}
			new_s->back_pointer = new_parent;
			new_s->parent_slot = slot;
			new_n = assoc_array_ptr_to_node(new_parent);
			new_n->slots[slot] = ptr;
			goto ascend_old_tree;
		}
	}

	/*
	 * A shortcut above a node of at most 16 objects and no metadata is not needed: the node
	 * takes its place (leaves may sit in any slot of a node without metadata).
	 */
	ptr = new_n->back_pointer;
	if (!ptr)
		goto gc_complete;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
		new_parent = new_s->back_pointer;
		slot = new_s->parent_slot;
		bool leaves_only = true;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			leaves_only &= !assoc_array_ptr_is_meta(new_n->slots[i]);
		if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT && leaves_only) {
			new_n->back_pointer = new_parent;
			new_n->parent_slot = slot;
			kfree(new_s);
			if (!new_parent) {
				new_root = assoc_array_node_to_ptr(new_n);
				goto gc_complete;
			}
			assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
		}
		if (!new_parent)
			goto gc_complete;
	} else {
		new_parent = ptr;
	}
	new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
	ptr = node->back_pointer;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(ptr);
		slot = shortcut->parent_slot;
		cursor = shortcut->back_pointer;
		if (!cursor)
			goto gc_complete;
	} else {
		slot = node->parent_slot;
		cursor = ptr;
	}
	BUG_ON(!cursor);
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;

gc_complete:
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_leaves_on_tree;
	return 0;

enomem:
	/* Drops the references the iterator took on the objects copied so far. */
	assoc_array_destroy_subtree(new_root, edit->ops);
	kfree(edit);
	return -ENOMEM;
}
