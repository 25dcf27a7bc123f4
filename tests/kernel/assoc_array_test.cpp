/* Tests of the associative array: random edits against a reference with long shared key prefixes, splits, shortcuts, gc. */
#include <quarn/ktest.h>
#include <quarn/assoc_array_priv.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>

namespace {

constexpr int KEY_BYTES = 32;	/* 256-bit keys */

struct akey {
	u8 b[KEY_BYTES];
};

struct aobj {
	struct akey key;
	int id;
	int frees;	/* times the array dropped it */
};

unsigned long chunk_of(const struct akey *k, int level)
{
	int c = level / 64;
	if (c * 8 >= KEY_BYTES)
		return 0;
	unsigned long v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | k->b[c * 8 + i];
	return v;
}

unsigned long get_key_chunk(const void *index_key, int level)
{
	return chunk_of((const struct akey *)index_key, level);
}

unsigned long get_object_key_chunk(const void *object, int level)
{
	return chunk_of(&((const struct aobj *)object)->key, level);
}

bool compare_object(const void *object, const void *index_key)
{
	return !memcmp(&((const struct aobj *)object)->key, index_key, sizeof(struct akey));
}

int diff_objects(const void *object, const void *index_key)
{
	const struct akey *a = &((const struct aobj *)object)->key, *b = (const struct akey *)index_key;
	for (int level = 0; level < KEY_BYTES * 8; level += 64) {
		unsigned long x = chunk_of(a, level) ^ chunk_of(b, level);
		if (x)
			return level + __builtin_ctzl(x);
	}
	return -1;
}

void free_object(void *object)
{
	((struct aobj *)object)->frees++;
}

const struct assoc_array_ops aops = { get_key_chunk, get_object_key_chunk, compare_object,
				      diff_objects, free_object };

struct rng {
	u64 s;
	u32 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return (u32)(s >> 33);
	}
};

/* Apply an edit and let its grace period pass, so freed objects are counted at once. */
bool apply(struct ktest *t, struct assoc_array_edit *edit)
{
	if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(edit)))
		return false;
	assoc_array_apply_edit(edit);
	rcu_barrier();
	return true;
}

int count_cb(const void *object, void *data)
{
	(*(int *)data)++;
	return 0;
}

/*
 * Three families of keys: a 160-bit shared prefix, an 80-bit shared prefix, and keys that differ
 * early; within a family, nibbles take only four values so that nodes fill, split and stack up.
 */
void make_keys(struct aobj *objs, int n)
{
	rng r = { 777 };
	for (int i = 0; i < n; i++) {
		int family = i % 3;
		int shared = family == 0 ? 20 : family == 1 ? 10 : 0;
		for (int j = 0; j < KEY_BYTES; j++) {
			u8 v;
			if (j < shared)
				v = (u8)(0xa5 ^ j);
			else
				v = (u8)((r.next() & 3) | ((r.next() & 3) << 4));
			objs[i].key.b[j] = v;
		}
		objs[i].id = i;
		objs[i].frees = 0;
	}
	/* Drop accidental duplicates by making the last two bytes unique. */
	for (int i = 0; i < n; i++) {
		objs[i].key.b[KEY_BYTES - 2] = (u8)i;
		objs[i].key.b[KEY_BYTES - 1] = (u8)(i >> 8);
	}
}

bool keep_even(void *object, void *data)
{
	return ((struct aobj *)object)->id % 2 == 0;
}

bool keep_none(void *object, void *data)
{
	return false;
}

void assoc_random_against_reference(struct ktest *t)
{
	constexpr int N = 600;
	auto *objs = (struct aobj *)kcalloc(N, sizeof(struct aobj), GFP_KERNEL);
	auto *in = (bool *)kcalloc(N, sizeof(bool), GFP_KERNEL);
	KASSERT_TRUE(t, objs && in);
	make_keys(objs, N);
	struct assoc_array a;
	assoc_array_init(&a);
	rng r = { 4242 };
	unsigned long present = 0;

	for (int step = 0; step < 4000 && !t->failures; step++) {
		int i = r.next() % N;
		if (r.next() % 3 != 0) {
			int frees = objs[i].frees;
			if (!apply(t, assoc_array_insert(&a, &aops, &objs[i].key, &objs[i])))
				break;
			if (in[i])	/* re-inserting replaces: the old one (itself) is dropped */
				KEXPECT_EQ(t, objs[i].frees, frees + 1);
			else
				present++;
			in[i] = true;
		} else {
			struct assoc_array_edit *e = assoc_array_delete(&a, &aops, &objs[i].key);
			if (!in[i]) {
				KEXPECT_TRUE(t, e == nullptr);
				continue;
			}
			int frees = objs[i].frees;
			if (!apply(t, e))
				break;
			KEXPECT_EQ(t, objs[i].frees, frees + 1);
			in[i] = false;
			present--;
		}
		KEXPECT_EQ(t, a.nr_leaves_on_tree, present);
		if (step % 250 == 0 || step == 3999) {
			for (int j = 0; j < N; j++) {
				void *f = assoc_array_find(&a, &aops, &objs[j].key);
				if (!KEXPECT_TRUE(t, f == (in[j] ? &objs[j] : nullptr))) {
					ktest_fail(t, __FILE__, __LINE__, "key %d at step %d", j, step);
					break;
				}
			}
			int seen = 0;
			KEXPECT_EQ(t, assoc_array_iterate(&a, count_cb, &seen), 0);
			KEXPECT_EQ(t, (unsigned long)seen, present);
		}
	}

	/* Garbage collection keeps the even ids; every old reference is dropped once. */
	int frees_before[N];
	for (int j = 0; j < N; j++)
		frees_before[j] = objs[j].frees;
	KEXPECT_EQ(t, assoc_array_gc(&a, &aops, keep_even, nullptr), 0);
	rcu_barrier();
	unsigned long kept = 0;
	for (int j = 0; j < N; j++) {
		KEXPECT_EQ(t, objs[j].frees, frees_before[j] + (in[j] ? 1 : 0));
		in[j] = in[j] && j % 2 == 0;
		kept += in[j];
		if (!KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &objs[j].key) == (in[j] ? &objs[j] : nullptr)))
			break;
	}
	KEXPECT_EQ(t, a.nr_leaves_on_tree, kept);
	int seen = 0;
	assoc_array_iterate(&a, count_cb, &seen);
	KEXPECT_EQ(t, (unsigned long)seen, kept);

	/* Clear frees every object after the grace period. */
	for (int j = 0; j < N; j++)
		frees_before[j] = objs[j].frees;
	KEXPECT_TRUE(t, apply(t, assoc_array_clear(&a, &aops)));
	KEXPECT_TRUE(t, a.root == nullptr);
	KEXPECT_EQ(t, a.nr_leaves_on_tree, 0ul);
	for (int j = 0; j < N; j++)
		KEXPECT_EQ(t, objs[j].frees, frees_before[j] + (in[j] ? 1 : 0));
	KEXPECT_TRUE(t, assoc_array_clear(&a, &aops) == nullptr);
	kfree(objs);
	kfree(in);
}

/* Key with the given first 16 nibbles (nibble i = bits 4i..4i+3), zero beyond. */
void nib_key(struct aobj *o, const char *nibbles, int id)
{
	memset(o, 0, sizeof(*o));
	for (int i = 0; nibbles[i]; i++) {
		int v = nibbles[i] <= '9' ? nibbles[i] - '0' : nibbles[i] - 'a' + 10;
		o->key.b[i / 2] |= (u8)(v << ((i & 1) * 4));
	}
	o->id = id;
}

/*
 * Sixteen objects sharing their first nibble fill a fresh root from slot 0, then 15, 14 ... 1;
 * a seventeenth of the same first nibble turns the root into a shortcut followed by nodes.
 */
void assoc_fill_and_cluster(struct ktest *t)
{
	static struct aobj o[18];
	struct assoc_array a;
	assoc_array_init(&a);
	char nib[5] = "3a00";
	for (int i = 0; i < 17; i++) {
		nib[2] = "0123456789abcdef"[i & 15];
		nib[3] = i == 16 ? '1' : '0';
		nib_key(&o[i], nib, i);
	}
	for (int i = 0; i < 16; i++)
		KASSERT_TRUE(t, apply(t, assoc_array_insert(&a, &aops, &o[i].key, &o[i])));
	KASSERT_TRUE(t, assoc_array_ptr_is_node(a.root));
	struct assoc_array_node *root = assoc_array_ptr_to_node(a.root);
	KEXPECT_TRUE(t, assoc_array_ptr_to_leaf(root->slots[0]) == &o[0]);
	KEXPECT_TRUE(t, assoc_array_ptr_to_leaf(root->slots[15]) == &o[1]);
	KEXPECT_TRUE(t, assoc_array_ptr_to_leaf(root->slots[1]) == &o[15]);

	KASSERT_TRUE(t, apply(t, assoc_array_insert(&a, &aops, &o[16].key, &o[16])));
	KEXPECT_TRUE(t, assoc_array_ptr_is_shortcut(a.root));
	KEXPECT_EQ(t, assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 8);
	KEXPECT_EQ(t, a.nr_leaves_on_tree, 17ul);
	for (int i = 0; i < 17; i++)
		KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &o[i].key) == &o[i]);

	/*
	 * A key that leaves the root shortcut inside its first levels: the new node must sit at
	 * the level where the keys differ, so the old keys stay reachable.
	 */
	nib_key(&o[17], "3b", 17);
	KASSERT_TRUE(t, apply(t, assoc_array_insert(&a, &aops, &o[17].key, &o[17])));
	for (int i = 0; i < 18; i++)
		KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &o[i].key) == &o[i]);
	struct aobj absent;
	nib_key(&absent, "4a0", 99);
	KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &absent.key) == nullptr);
	KEXPECT_TRUE(t, assoc_array_delete(&a, &aops, &absent.key) == nullptr);

	/* Deleting down to a small branch collapses it; the last delete empties the array. */
	for (int i = 17; i >= 0; i--) {
		KASSERT_TRUE(t, apply(t, assoc_array_delete(&a, &aops, &o[i].key)));
		KEXPECT_EQ(t, a.nr_leaves_on_tree, (unsigned long)i);
		for (int j = 0; j < i; j++)
			if (!KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &o[j].key) == &o[j]))
				return;
	}
	KEXPECT_TRUE(t, a.root == nullptr);
}

/*
 * A full node holding two sub-nodes and fourteen objects: the split must pick two objects that
 * share a slot, never the two metadata entries.
 */
void assoc_split_with_two_subnodes(struct ktest *t)
{
	static struct aobj o[20];
	const char *keys[] = { "00", "01", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c",
			       "d", "e", "f",	/* 16: 0 twice, 1 missing */
			       "1",		/* 17th: slot 0 becomes a node */
			       "21",		/* value 2 taken by a leaf: slot 2 becomes a node */
			       "41",		/* fills the last free slot */
			       "51" };		/* full, two metadata slots */
	struct assoc_array a;
	assoc_array_init(&a);
	for (int i = 0; i < 20; i++) {
		nib_key(&o[i], keys[i], i);
		KASSERT_TRUE(t, apply(t, assoc_array_insert(&a, &aops, &o[i].key, &o[i])));
	}
	for (int i = 0; i < 20; i++)
		KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &o[i].key) == &o[i]);
	KEXPECT_EQ(t, a.nr_leaves_on_tree, 20ul);

	/* Replacing under an existing key: same count, the old object dropped once. */
	static struct aobj repl;
	repl = o[5];
	repl.frees = 0;
	KASSERT_TRUE(t, apply(t, assoc_array_insert(&a, &aops, &repl.key, &repl)));
	KEXPECT_EQ(t, a.nr_leaves_on_tree, 20ul);
	KEXPECT_EQ(t, o[5].frees, 1);
	KEXPECT_TRUE(t, assoc_array_find(&a, &aops, &o[5].key) == &repl);

	/* Nothing kept: a root node without objects remains, count 0. */
	KEXPECT_EQ(t, assoc_array_gc(&a, &aops, keep_none, nullptr), 0);
	rcu_barrier();
	KEXPECT_TRUE(t, a.root != nullptr);
	KEXPECT_EQ(t, a.nr_leaves_on_tree, 0ul);
	KEXPECT_EQ(t, repl.frees, 1);
	assoc_array_destroy(&a, &aops);
	KEXPECT_TRUE(t, a.root == nullptr);
}

} // namespace

KTEST_SUITE(assoc_array, KTEST_CASE(assoc_random_against_reference), KTEST_CASE(assoc_fill_and_cluster),
	    KTEST_CASE(assoc_split_with_two_subnodes));
