/*
 * Benchmarks of the core library's hot paths: memory copy and fill, checksums, red-black tree,
 * XArray and resizable hash table look-ups, and formatting of a typical log line.
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/crc32.h>
#include <quarn/rbtree.h>
#include <quarn/xarray.h>
#include <quarn/rhashtable.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <asm/checksum.h>

namespace {

constexpr size_t BENCH_BUF = 64 * 1024;
/* Two 64 KiB buffers for the copy figures; vmalloc keeps them off the small-object caches. */
struct copy_bufs {
	u8 *src;
	u8 *dst;
	size_t len;
};

void memcpy_op(void *arg, unsigned long i)
{
	auto *c = static_cast<copy_bufs *>(arg);
	memcpy(c->dst, c->src, c->len);
}

void memset_op(void *arg, unsigned long i)
{
	auto *c = static_cast<copy_bufs *>(arg);
	memset(c->dst, (int)i, c->len);
}

void csum_op(void *arg, unsigned long i)
{
	auto *c = static_cast<copy_bufs *>(arg);
	__wsum s = csum_partial(c->src, (int)c->len, 0);
	__asm__ __volatile__("" :: "r"(s));
}

void crc32c_op(void *arg, unsigned long i)
{
	auto *c = static_cast<copy_bufs *>(arg);
	u32 crc = __crc32c_le_base(~0u, c->src, c->len);
	__asm__ __volatile__("" :: "r"(crc));
}

/* Red-black tree keyed by u32, 1024 nodes with a fixed pseudo-random key order. */
constexpr unsigned int RB_NODES = 1024;
struct rb_item {
	struct rb_node node;
	u32 key;
};
struct rb_bench {
	struct rb_root root;
	struct rb_item *items;
};

u32 bench_key(unsigned long i)
{
	/* A bijection on 0 .. 2^32-1: distinct keys in scattered order. */
	return (u32)(i * 2654435761u) ^ 0x5bd1e995u;
}

void rb_insert_item(struct rb_root *root, struct rb_item *it)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = it->key < rb_entry(parent, struct rb_item, node)->key ? &parent->rb_left
									      : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
}

struct rb_item *rb_find_item(struct rb_root *root, u32 key)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct rb_item *it = rb_entry(n, struct rb_item, node);
		if (key == it->key)
			return it;
		n = key < it->key ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

int rb_setup_empty(void *arg)
{
	auto *r = static_cast<rb_bench *>(arg);
	r->root = RB_ROOT;
	for (unsigned int i = 0; i < RB_NODES; i++)
		r->items[i].key = bench_key(i);
	return 0;
}

void rb_insert_op(void *arg, unsigned long i)
{
	auto *r = static_cast<rb_bench *>(arg);
	rb_insert_item(&r->root, &r->items[i]);
}

void rb_lookup_op(void *arg, unsigned long i)
{
	auto *r = static_cast<rb_bench *>(arg);
	struct rb_item *it = rb_find_item(&r->root, bench_key(i % RB_NODES));
	__asm__ __volatile__("" :: "r"(it));
}

/* XArray with 4096 dense entries. */
constexpr unsigned long XA_ENTRIES = 4096;
void xa_load_op(void *arg, unsigned long i)
{
	void *p = xa_load(static_cast<struct xarray *>(arg), (i * 97) % XA_ENTRIES);
	__asm__ __volatile__("" :: "r"(p));
}

/* Resizable hash table of 1024 u32 keys. */
struct rht_item {
	u32 key;
	struct rhash_head node;
};
constexpr struct rhashtable_params rht_params = {
	.nelem_hint = 0,
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct rht_item, key),
	.head_offset = offsetof(struct rht_item, node),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = false,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};
void rht_lookup_op(void *arg, unsigned long i)
{
	u32 key = bench_key(i % RB_NODES);
	void *p = rhashtable_lookup_fast(static_cast<struct rhashtable *>(arg), &key, rht_params);
	__asm__ __volatile__("" :: "r"(p));
}

/* A typical log line: level, subsystem, numbers in several bases, a string and a pointer. */
void vsnprintf_op(void *arg, unsigned long i)
{
	char *buf = static_cast<char *>(arg);
	snprintf(buf, 128, "eth%d: link up, %u Mbps, %s duplex, mac %pM irq %d flags %#lx\n",
		 0, 1000u, "full", "\x52\x54\x00\x12\x34\x56", 11, 0x1003ul);
}

void bench_corelib(struct kbench *b)
{
	copy_bufs c = { (u8 *)vmalloc(BENCH_BUF), (u8 *)vmalloc(BENCH_BUF), 0 };
	if (!c.src || !c.dst) {
		kbench_fail(b, "memcpy", "no memory");
		vfree(c.src);
		vfree(c.dst);
		return;
	}
	for (size_t i = 0; i < BENCH_BUF; i++)
		c.src[i] = (u8)(i * 31 + 7);

	static const struct {
		size_t len;
		const char *memcpy_name, *memset_name;
		unsigned long n;
	} sizes[] = {
		{ 64, "memcpy_64", "memset_64", 1000 },
		{ 256, "memcpy_256", "memset_256", 1000 },
		{ 1024, "memcpy_1k", "memset_1k", 500 },
		{ 4096, "memcpy_4k", "memset_4k", 200 },
		{ 65536, "memcpy_64k", "memset_64k", 20 },
	};
	for (const auto &s : sizes) {
		c.len = s.len;
		struct kbench_op op = { .name = s.memcpy_name, .fn = memcpy_op, .arg = &c, .n = s.n,
					.bytes = s.len, .setup = nullptr, .teardown = nullptr, .flags = 0 };
		kbench_run(b, &op);
		op.name = s.memset_name;
		op.fn = memset_op;
		kbench_run(b, &op);
	}

	/* CRC32C through the portable table loop (__crc32c_le_base), not the SSE4.2 instruction. */
	static const struct { size_t len; const char *csum, *crc; } sums[] = {
		{ 64, "csum_partial_64", "crc32c_table_64" },
		{ 1500, "csum_partial_1500", "crc32c_table_1500" },
	};
	for (const auto &s : sums) {
		c.len = s.len;
		struct kbench_op op = { .name = s.csum, .fn = csum_op, .arg = &c, .n = 200,
					.bytes = 0, .setup = nullptr, .teardown = nullptr, .flags = 0 };
		kbench_run(b, &op);
		op.name = s.crc;
		op.fn = crc32c_op;
		kbench_run(b, &op);
	}
	vfree(c.src);
	vfree(c.dst);

	rb_bench r = { RB_ROOT, (rb_item *)kmalloc_array(RB_NODES, sizeof(rb_item), GFP_KERNEL) };
	if (!r.items) {
		kbench_fail(b, "rbtree_insert", "no memory");
	} else {
		struct kbench_op op = { .name = "rbtree_insert_1k", .fn = rb_insert_op, .arg = &r,
					.n = RB_NODES, .bytes = 0, .setup = rb_setup_empty,
					.teardown = nullptr, .flags = 0 };
		kbench_run(b, &op);
		/* The timed insert pass left a full tree behind: look keys up in it. */
		op.name = "rbtree_lookup_1k";
		op.fn = rb_lookup_op;
		op.setup = nullptr;
		kbench_run(b, &op);
		kfree(r.items);
	}

	struct xarray xa;
	xa_init(&xa);
	int err = 0;
	for (unsigned long i = 0; i < XA_ENTRIES && !err; i++)
		err = xa_err(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL));
	if (err) {
		kbench_fail(b, "xa_load_4k", "store failed");
	} else {
		struct kbench_op op = { .name = "xa_load_4k", .fn = xa_load_op, .arg = &xa, .n = 1000,
					.bytes = 0, .setup = nullptr, .teardown = nullptr, .flags = 0 };
		kbench_run(b, &op);
	}
	xa_destroy(&xa);

	struct rhashtable ht;
	auto *items = (rht_item *)kmalloc_array(RB_NODES, sizeof(rht_item), GFP_KERNEL);
	struct rhashtable_params p = rht_params;
	if (!items || rhashtable_init(&ht, &p)) {
		kbench_fail(b, "rhashtable_lookup_1k", "set-up failed");
		kfree(items);
	} else {
		err = 0;
		for (unsigned int i = 0; i < RB_NODES && !err; i++) {
			items[i].key = bench_key(i);
			err = rhashtable_insert_fast(&ht, &items[i].node, rht_params);
		}
		if (err) {
			kbench_fail(b, "rhashtable_lookup_1k", "insert failed");
		} else {
			struct kbench_op op = { .name = "rhashtable_lookup_1k", .fn = rht_lookup_op,
						.arg = &ht, .n = 1000, .bytes = 0, .setup = nullptr,
						.teardown = nullptr, .flags = 0 };
			kbench_run(b, &op);
		}
		rhashtable_destroy(&ht);
		kfree(items);
	}

	char line[128];
	struct kbench_op op = { .name = "vsnprintf_logline", .fn = vsnprintf_op, .arg = line,
				.n = 200, .bytes = 0, .setup = nullptr, .teardown = nullptr, .flags = 0 };
	kbench_run(b, &op);
}

} // namespace

KBENCH_SUITE(corelib, bench_corelib);
