/*
 * Associative array: objects stored under index keys of any length in a 16-way radix tree whose
 * runs of identical key bits are compressed into shortcuts. Readers look up and iterate under
 * RCU; one writer at a time prepares a change into an edit (all memory allocated up front) and
 * applies it, which cannot fail. Replaced memory is freed after a grace period.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/err.h>

struct assoc_array_ptr;	/* tagged: bit 0 clear = object, set = node or (bit 1) shortcut */

struct assoc_array {
	struct assoc_array_ptr *root;	/* top node or shortcut; null when empty */
	unsigned long nr_leaves_on_tree;
};

/* What the array needs to know about its objects' keys; all operations are mandatory. */
struct assoc_array_ops {
	/* The 64-bit chunk of an index key that holds bit level (chunk level / 64). */
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	/* The same for a stored object's key. */
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	/* Does the object have this key? */
	bool (*compare_object)(const void *object, const void *index_key);
	/* The first bit position at which the object's key differs from the index key. */
	int (*diff_objects)(const void *object, const void *index_key);
	/* Release an object the array drops. */
	void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

/* Call iterator on every object until it returns non-zero; returns that value or 0. */
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
/* Free the whole tree now (no readers may remain), calling free_object when ops is given. */
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
/* Prepare inserting (or replacing under the same key) object: an edit or ERR_PTR(-ENOMEM). */
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
/* Prepare removing the object with this key: an edit, null when absent, or ERR_PTR(-ENOMEM). */
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key);
/* Prepare removing everything: an edit, null when empty, or ERR_PTR(-ENOMEM). */
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
/* Publish a prepared change; never fails; the edit belongs to the array afterwards. */
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
/*
 * Rebuild the tree keeping the objects for which iterator returns true; the iterator takes a
 * reference on each object it keeps, since every object of the old tree is freed with
 * free_object after the grace period. 0, or -ENOMEM with the array unchanged.
 */
[[nodiscard]] int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
				 bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
