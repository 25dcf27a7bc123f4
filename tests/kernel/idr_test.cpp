/* Tests of the ID allocators: IDR lowest-free, ranges, cyclic wrap, lookups and walks; IDA chunks and stray frees. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/idr.h>
#include <quarn/kmsg_dump.h>
#include <quarn/string.h>

namespace {

int items[16];

void idr_lowest_free_and_ranges(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/idr.cpp", 1);
	DEFINE_IDR(idr);

	KEXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 0);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[1], 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(t, idr_remove(&idr, 0), (void *)&items[0]);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[2], 0, 0, GFP_KERNEL), 0);
	/* A single-ID range whose ID is taken. */
	KEXPECT_EQ(t, idr_alloc(&idr, &items[3], 1, 2, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[3], 1, 3, GFP_KERNEL), 2);
	/* Far above the tree's reach, and the top of the range. */
	KEXPECT_EQ(t, idr_alloc(&idr, &items[4], 5000, 6000, GFP_KERNEL), 5000);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[5], INT_MAX, 0, GFP_KERNEL), INT_MAX);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[6], INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[6], 3, 0, GFP_KERNEL), 3);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[6], -1, 0, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(t, idr_find(&idr, 5000), (void *)&items[4]);
	KEXPECT_EQ(t, idr_find(&idr, INT_MAX), (void *)&items[5]);
	KEXPECT_EQ(t, idr_find(&idr, 4), nullptr);

	u32 id = 10;
	KEXPECT_EQ(t, idr_alloc_u32(&idr, &items[7], &id, 0xffffffffUL, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 10U);
	id = 0x80000000U;
	KEXPECT_EQ(t, idr_alloc_u32(&idr, &items[8], &id, 0xffffffffUL, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 0x80000000U);
	KEXPECT_EQ(t, idr_find(&idr, 0x80000000UL), (void *)&items[8]);
	id = 5000;
	KEXPECT_EQ(t, idr_alloc_u32(&idr, &items[9], &id, 5000, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, id, 5000U);
	idr_destroy(&idr);
	KEXPECT_TRUE(t, idr_is_empty(&idr));
	KEXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);
}

void idr_base_offsets(struct ktest *t)
{
	struct idr idr;

	idr_init_base(&idr, 1);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[1], 0, 0, GFP_KERNEL), 2);
	KEXPECT_EQ(t, idr.idr_rt.xa_head != nullptr, true);
	KEXPECT_EQ(t, idr_find(&idr, 0), nullptr);
	KEXPECT_EQ(t, idr_find(&idr, 1), (void *)&items[0]);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[2], 0, 2, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, idr_remove(&idr, 0), nullptr);
	KEXPECT_EQ(t, idr_remove(&idr, 1), (void *)&items[0]);
	int id = 0;
	KEXPECT_EQ(t, idr_get_next(&idr, &id), (void *)&items[1]);
	KEXPECT_EQ(t, id, 2);
	idr_destroy(&idr);
}

void idr_cyclic_and_wrap(struct ktest *t)
{
	DEFINE_IDR(idr);

	for (int i = 0; i < 8; i++)
		KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[i], 0, 8, GFP_KERNEL), i);
	KEXPECT_EQ(t, idr_remove(&idr, 2), (void *)&items[2]);
	/* The try from 8 finds nothing; the retry from 0 finds 2. */
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[9], 0, 8, GFP_KERNEL), 2);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[9], 0, 8, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, idr_remove(&idr, 1), (void *)&items[1]);
	KEXPECT_EQ(t, idr_remove(&idr, 5), (void *)&items[5]);
	/* Cyclic goes on after 2 even though 1 is lower. */
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[10], 0, 8, GFP_KERNEL), 5);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[11], 0, 8, GFP_KERNEL), 1);
	idr_destroy(&idr);

	/* A cursor past INT_MAX (signed negative) restarts from start. */
	idr_init(&idr);
	idr_set_cursor(&idr, INT_MAX);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[0], 100, 0, GFP_KERNEL), INT_MAX);
	KEXPECT_EQ(t, idr_get_cursor(&idr), 0x80000000U);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[1], 100, 0, GFP_KERNEL), 100);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, &items[2], 100, 0, GFP_KERNEL), 101);
	idr_destroy(&idr);
}

void idr_null_pointer_and_replace(struct ktest *t)
{
	DEFINE_IDR(idr);

	KEXPECT_EQ(t, idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[1], 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(t, idr_find(&idr, 0), nullptr);
	int id = 0;
	KEXPECT_EQ(t, idr_get_next(&idr, &id), (void *)&items[1]);
	KEXPECT_EQ(t, id, 1);
	/* Replace on the null slot succeeds, then on a pointer, and fails on free IDs. */
	KEXPECT_EQ(t, idr_replace(&idr, &items[0], 0), nullptr);
	KEXPECT_EQ(t, idr_find(&idr, 0), (void *)&items[0]);
	KEXPECT_EQ(t, idr_replace(&idr, nullptr, 1), (void *)&items[1]);
	KEXPECT_EQ(t, idr_find(&idr, 1), nullptr);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[2], 0, 0, GFP_KERNEL), 2);
	KEXPECT_EQ(t, idr_replace(&idr, &items[3], 3), ERR_PTR(-ENOENT));
	KEXPECT_EQ(t, idr_replace(&idr, &items[3], 100000), ERR_PTR(-ENOENT));
	KEXPECT_EQ(t, idr_alloc(&idr, &items[3], 3, 4, GFP_KERNEL), 3);
	/* Removing the null-holding ID frees it. */
	KEXPECT_EQ(t, idr_remove(&idr, 1), nullptr);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[4], 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(t, idr_remove(&idr, 50), nullptr);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[5], 0, 0, GFP_KERNEL), 4);
	idr_destroy(&idr);
}

struct walk_log {
	int ids[16];
	int n;
	int stop_at;
};

int walk_fn(int id, void *p, void *data)
{
	struct walk_log *log = (struct walk_log *)data;

	if (log->n < 16)
		log->ids[log->n++] = id;
	if (p != &items[id % 16])
		return -EIO;
	return id == log->stop_at ? 7 : 0;
}

void idr_walks_in_order(struct ktest *t)
{
	DEFINE_IDR(idr);
	static const int ids[] = {0, 3, 63, 64, 65, 4095, 4096, 70000};

	for (int id : ids) {
		void *p = &items[id % 16];
		KEXPECT_EQ(t, idr_alloc(&idr, p, id, id + 1, GFP_KERNEL), id);
	}
	KEXPECT_EQ(t, idr_alloc(&idr, nullptr, 5, 6, GFP_KERNEL), 5);   /* skipped by the walks */

	struct walk_log log = {};
	log.stop_at = -1;
	KEXPECT_EQ(t, idr_for_each(&idr, walk_fn, &log), 0);
	KASSERT_EQ(t, log.n, (int)ARRAY_SIZE(ids));
	for (unsigned int i = 0; i < ARRAY_SIZE(ids); i++)
		KEXPECT_EQ(t, log.ids[i], ids[i]);

	log = {};
	log.stop_at = 64;
	KEXPECT_EQ(t, idr_for_each(&idr, walk_fn, &log), 7);
	KEXPECT_EQ(t, log.n, 4);

	unsigned int n = 0;
	int id;
	void *entry;
	idr_for_each_entry(&idr, entry, id) {
		KEXPECT_EQ(t, id, ids[n]);
		KEXPECT_EQ(t, entry, (void *)&items[id % 16]);
		n++;
	}
	KEXPECT_EQ(t, n, (unsigned int)ARRAY_SIZE(ids));

	unsigned long ul = 66;
	KEXPECT_EQ(t, idr_get_next_ul(&idr, &ul), (void *)&items[4095 % 16]);
	KEXPECT_EQ(t, ul, 4095UL);
	ul = 70001;
	KEXPECT_EQ(t, idr_get_next_ul(&idr, &ul), nullptr);
	KEXPECT_EQ(t, ul, 70001UL);
	idr_destroy(&idr);
}

void idr_preload_under_nowait(struct ktest *t)
{
	DEFINE_IDR(idr);

	idr_preload(GFP_KERNEL);
	KEXPECT_EQ(t, idr_preload_count(), 11U);
	/* A fresh deep path needs several nodes; they come from the store if the cache says no. */
	KEXPECT_EQ(t, idr_alloc(&idr, &items[0], 1 << 30, 0, GFP_NOWAIT), 1 << 30);
	idr_preload_end();
	KEXPECT_EQ(t, idr_find(&idr, 1UL << 30), (void *)&items[0]);
	idr_destroy(&idr);
}

/* A root set up without the IDR marker warns once and is repaired, so allocation still works. */
void idr_root_without_marker(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/idr.cpp", 1);
	struct idr idr;

	idr_init(&idr);
	idr.idr_rt.xa_flags = 0;
	KEXPECT_EQ(t, idr_alloc(&idr, &items[0], 0, 0, GFP_KERNEL), 0);
	KEXPECT_EQ(t, idr.idr_rt.xa_flags & ROOT_IS_IDR, ROOT_IS_IDR);
	KEXPECT_EQ(t, idr_alloc(&idr, &items[1], 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(t, idr_find(&idr, 0), (void *)&items[0]);
	idr_destroy(&idr);
}

/* --- IDA --------------------------------------------------------------------------------- */

int found;
void count_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	static char line[512];
	size_t len;

	(void)reason;
	while (kmsg_dump_get_line(dumper, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, "ida_free called for id=77777 which is not allocated."))
			found++;
	}
}

int stray_free_warnings(void)
{
	static struct kmsg_dumper dumper;

	dumper = {};
	dumper.dump = count_dump;
	found = 0;
	if (kmsg_dump_register(&dumper))
		return -1;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&dumper);
	return found;
}

void ida_value_to_bitmap(struct ktest *t)
{
	DEFINE_IDA(ida);

	KEXPECT_EQ(t, ida_alloc_range(&ida, 62, 64, GFP_KERNEL), 62);
	KEXPECT_TRUE(t, xa_is_value(ida.xa.xa_head));
	KEXPECT_EQ(t, ida_alloc_range(&ida, 62, 64, GFP_KERNEL), 63);
	KEXPECT_FALSE(t, xa_is_value(ida.xa.xa_head));
	KEXPECT_EQ(t, ida_alloc_range(&ida, 62, 64, GFP_KERNEL), 64);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 62, 64, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 0);
	ida_free(&ida, 62);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 1, GFP_KERNEL), 1);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 2, GFP_KERNEL), 2);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 60, 70, GFP_KERNEL), 60);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 60, 70, GFP_KERNEL), 61);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 60, 70, GFP_KERNEL), 62);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 60, 70, GFP_KERNEL), 65);
	/* Freeing every ID of the chunk removes it. */
	static const unsigned int all[] = {0, 1, 2, 60, 61, 62, 63, 64, 65};
	for (unsigned int id : all)
		ida_free(&ida, id);
	KEXPECT_TRUE(t, ida_is_empty(&ida));
	ida_destroy(&ida);
}

void ida_chunk_boundaries(struct ktest *t)
{
	DEFINE_IDA(ida);
	bool ok = true;

	/* Fill chunk 0 completely and spill into chunk 1. */
	for (int i = 0; i < 1024 + 5; i++)
		ok &= ida_alloc(&ida, GFP_KERNEL) == i;
	KEXPECT_TRUE(t, ok);
	ida_free(&ida, 1000);
	KEXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 1000);
	KEXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 1029);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 1020, 1030, GFP_KERNEL), 1030);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 500, 1023, GFP_KERNEL), -ENOSPC);
	/* Start in the middle of a far chunk, and the top of the ID space. */
	KEXPECT_EQ(t, ida_alloc_min(&ida, 5 * 1024 + 100, GFP_KERNEL), 5 * 1024 + 100);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 5 * 1024 + 100, 5 * 1024 + 100, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, ida_alloc_min(&ida, INT_MAX, GFP_KERNEL), INT_MAX);
	KEXPECT_EQ(t, ida_alloc_min(&ida, INT_MAX, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, ida_alloc_range(&ida, INT_MAX - 1, ~0U, GFP_KERNEL), INT_MAX - 1);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 0x80000000U, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(t, ida_alloc_range(&ida, 10, 9, GFP_KERNEL), -ENOSPC);

	ok = true;
	for (int i = 0; i < 1024 + 7; i++)
		ida_free(&ida, (unsigned int)i);
	ida_free(&ida, 5 * 1024 + 100);
	ida_free(&ida, INT_MAX);
	ida_free(&ida, INT_MAX - 1);
	KEXPECT_TRUE(t, ida_is_empty(&ida));

	/* Destroy frees whatever is left, bit maps and value entries alike. */
	KEXPECT_EQ(t, ida_alloc_min(&ida, 3, GFP_KERNEL), 3);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 2000, GFP_KERNEL), 2000);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 70000, GFP_KERNEL), 70000);
	ida_destroy(&ida);
	KEXPECT_TRUE(t, ida_is_empty(&ida));
	ida_destroy(&ida);
	KEXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 0);
	ida_destroy(&ida);
}

void ida_stray_free_warns(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/idr.cpp", 2);
	DEFINE_IDA(ida);

	KEXPECT_EQ(t, ida_alloc_min(&ida, 77777, GFP_KERNEL), 77777);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 77777, GFP_KERNEL), 77778);
	int before = stray_free_warnings();
	ida_free(&ida, 77777);
	KEXPECT_EQ(t, stray_free_warnings() - before, 0);
	ida_free(&ida, 77777);
	ida_free(&ida, 77777);
	KEXPECT_EQ(t, stray_free_warnings() - before, 2);
	/* Nothing changed: 77778 is still taken, 77777 is free. */
	KEXPECT_EQ(t, ida_alloc_min(&ida, 77777, GFP_KERNEL), 77777);
	KEXPECT_EQ(t, ida_alloc_min(&ida, 77777, GFP_KERNEL), 77779);
	ida_destroy(&ida);
}

} // namespace

KTEST_SUITE(idr, KTEST_CASE(idr_lowest_free_and_ranges), KTEST_CASE(idr_base_offsets),
	    KTEST_CASE(idr_cyclic_and_wrap), KTEST_CASE(idr_null_pointer_and_replace),
	    KTEST_CASE(idr_walks_in_order), KTEST_CASE(idr_preload_under_nowait), KTEST_CASE(idr_root_without_marker));
KTEST_SUITE(ida, KTEST_CASE(ida_value_to_bitmap), KTEST_CASE(ida_chunk_boundaries),
	    KTEST_CASE(ida_stray_free_warns));
