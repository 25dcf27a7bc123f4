/*
 * A test-image balloon driver and its cases: inflating and deflating through the balloon
 * list, pages moved by migration, compaction and contiguous allocation while the balloon
 * keeps its list and counts right, and the refusals of the balloon's migration hooks.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/vmstat.h>
#include <quarn/migrate.h>
#include <quarn/compaction.h>
#include <quarn/balloon_compaction.h>
#include <quarn/slab.h>
#include <quarn/swap.h>

/* The "host" side of the test balloon: it only counts the frames it was told about. */
struct test_balloon {
	struct balloon_dev_info info;
	struct inode inode;
	struct address_space mapping;
	unsigned long num_pages;  /* pages the driver believes it holds */
	unsigned long host_moves; /* frames exchanged with the host */
	unsigned long last_old_pfn, last_new_pfn;
};

static struct test_balloon *the_balloon;

/* The driver's migratepage: the new page joins the balloon, the old one leaves it. */
static int test_balloon_migratepage(struct balloon_dev_info *b, struct page *newpage,
				    struct page *page, enum migrate_mode mode)
{
	(void)mode;
	struct test_balloon *tb = the_balloon;
	unsigned long flags;
	get_page(newpage);
	spin_lock_irqsave(&b->pages_lock, flags);
	balloon_page_insert(b, newpage);
	b->isolated_pages--;
	__count_vm_event(BALLOON_MIGRATE);
	tb->host_moves++;
	tb->last_old_pfn = page_to_pfn(page);
	tb->last_new_pfn = page_to_pfn(newpage);
	balloon_page_delete(page);
	spin_unlock_irqrestore(&b->pages_lock, flags);
	put_page(page);
	return MIGRATEPAGE_SUCCESS;
}

static struct test_balloon *test_balloon_create(void)
{
	struct test_balloon *tb = (struct test_balloon *)kzalloc(sizeof(*tb), GFP_KERNEL);
	if (!tb)
		return nullptr;
	balloon_devinfo_init(&tb->info);
	tb->mapping.a_ops = &balloon_aops;
	tb->inode.i_mapping = &tb->mapping;
	tb->info.inode = &tb->inode;
	tb->info.migratepage = test_balloon_migratepage;
	the_balloon = tb;
	return tb;
}

/* Inflates by n pages; the number actually taken. */
static unsigned long test_balloon_inflate(struct test_balloon *tb, unsigned long n)
{
	unsigned long done = 0;
	for (; done < n; done++) {
		struct page *page = balloon_page_alloc();
		if (!page)
			break;
		balloon_page_enqueue(&tb->info, page);
		tb->num_pages++;
	}
	return done;
}

/*
 * Deflates everything it can and frees the pages; the number given back. Like a real
 * driver it only asks for pages it knows it holds: an empty balloon with nothing isolated
 * would mean lost pages.
 */
static unsigned long test_balloon_deflate_all(struct test_balloon *tb)
{
	unsigned long n = 0;
	struct page *page;
	while (tb->num_pages && (page = balloon_page_dequeue(&tb->info))) {
		__free_page(page);
		tb->num_pages--;
		n++;
	}
	return n;
}

static void test_balloon_destroy(struct test_balloon *tb)
{
	test_balloon_deflate_all(tb);
	the_balloon = nullptr;
	kfree(tb);
}

static unsigned long vm_event(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

/* Pages listed, and how many of them look like balloon pages of tb. */
static unsigned long balloon_list_check(struct test_balloon *tb, unsigned long *good)
{
	unsigned long n = 0, ok = 0, flags;
	struct page *page;
	spin_lock_irqsave(&tb->info.pages_lock, flags);
	list_for_each_entry(page, &tb->info.pages, lru) {
		n++;
		if (PageOffline(page) && __PageMovable(page) && PageMovable(page) &&
		    balloon_page_device(page) == &tb->info && !PageIsolated(page) && page_count(page) == 1)
			ok++;
	}
	spin_unlock_irqrestore(&tb->info.pages_lock, flags);
	*good = ok;
	return n;
}

/* Inflate and deflate: the pages carry the balloon marks while inside, and the counters move. */
static void inflate_and_deflate(struct ktest *t)
{
	static constexpr unsigned long N = 64;
	struct test_balloon *tb = test_balloon_create();
	if (!KEXPECT_TRUE(t, tb))
		return;
	unsigned long inflated = vm_event(BALLOON_INFLATE), deflated = vm_event(BALLOON_DEFLATE);
	KEXPECT_EQ(t, test_balloon_inflate(tb, N), N);
	unsigned long good;
	KEXPECT_EQ(t, balloon_list_check(tb, &good), N);
	KEXPECT_EQ(t, good, N);
	KEXPECT_EQ(t, vm_event(BALLOON_INFLATE) - inflated, N);

	/* Edge cases of the list calls: nothing asked, nothing given. */
	LIST_HEAD(pages);
	KEXPECT_EQ(t, balloon_page_list_dequeue(&tb->info, &pages, 0), 0UL);
	KEXPECT_EQ(t, balloon_page_list_enqueue(&tb->info, &pages), 0UL);
	KEXPECT_EQ(t, balloon_list_check(tb, &good), N);

	/* Part of it back in one list, then the rest one by one. */
	KEXPECT_EQ(t, balloon_page_list_dequeue(&tb->info, &pages, 10), 10UL);
	tb->num_pages -= 10;
	struct page *page, *tmp;
	int plain = 0;
	list_for_each_entry_safe(page, tmp, &pages, lru) {
		if (!PageOffline(page) && !PageMovable(page) && !page->private_)
			plain++;
		list_del(&page->lru);
		__free_page(page);
	}
	KEXPECT_EQ(t, plain, 10);
	KEXPECT_EQ(t, test_balloon_deflate_all(tb), N - 10);
	KEXPECT_EQ(t, vm_event(BALLOON_DEFLATE) - deflated, N);
	KEXPECT_TRUE(t, list_empty(&tb->info.pages));
	/* A list given in one go is taken whole. */
	for (int i = 0; i < 5; i++) {
		struct page *p = balloon_page_alloc();
		if (p)
			list_add(&p->lru, &pages);
	}
	KEXPECT_EQ(t, balloon_page_list_enqueue(&tb->info, &pages), 5UL);
	tb->num_pages += 5;
	KEXPECT_TRUE(t, list_empty(&pages));
	KEXPECT_EQ(t, test_balloon_deflate_all(tb), 5UL);
	test_balloon_destroy(tb);
}

/*
 * Migration of isolated balloon pages: every page moves to a new frame that the balloon
 * lists in its place; an isolated page is skipped by deflation without stopping the system;
 * the no-copy mode is refused and a page put back returns to the list.
 */
static void migrate_isolated_balloon_pages(struct ktest *t)
{
	static constexpr unsigned long N = 32;
	struct test_balloon *tb = test_balloon_create();
	if (!KEXPECT_TRUE(t, tb))
		return;
	KEXPECT_EQ(t, test_balloon_inflate(tb, N), N);

	struct page *old[N];
	LIST_HEAD(isolated);
	unsigned long i = 0;
	{
		/* Collect first: isolation unlinks pages from the balloon list. */
		struct page *page;
		unsigned long flags;
		spin_lock_irqsave(&tb->info.pages_lock, flags);
		list_for_each_entry(page, &tb->info.pages, lru)
			old[i++] = page;
		spin_unlock_irqrestore(&tb->info.pages_lock, flags);
	}
	if (!KEXPECT_TRUE(t, i == N))
		return;
	for (i = 0; i < N; i++) {
		KEXPECT_EQ(t, isolate_movable_page(old[i], ISOLATE_MODE_UNEVICTABLE), 0);
		list_add_tail(&old[i]->lru, &isolated);
	}
	KEXPECT_EQ(t, tb->info.isolated_pages, N);
	KEXPECT_TRUE(t, list_empty(&tb->info.pages));
	/* Already isolated: a second isolation is refused. */
	KEXPECT_EQ(t, isolate_movable_page(old[0], ISOLATE_MODE_UNEVICTABLE), -EBUSY);
	/* Every page held by migration: deflation finds none, and that is not lost pages. */
	KEXPECT_EQ(t, balloon_page_dequeue(&tb->info), (struct page *)nullptr);

	/* The copy-less mode is refused and leaves both pages as they were. */
	struct page *spare = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!KEXPECT_TRUE(t, spare))
		return;
	KEXPECT_EQ(t, balloon_aops.migratepage(&tb->mapping, spare, old[0], MIGRATE_SYNC_NO_COPY),
		   -EINVAL);
	KEXPECT_TRUE(t, PageOffline(old[0]) && PageIsolated(old[0]));
	KEXPECT_FALSE(t, PageOffline(spare) || __PageMovable(spare));
	KEXPECT_EQ(t, tb->host_moves, 0UL);
	__free_page(spare);

	/* One goes back untouched. */
	list_del(&old[0]->lru);
	putback_isolated_movable_page(old[0]);
	KEXPECT_EQ(t, tb->info.isolated_pages, N - 1);
	KEXPECT_FALSE(t, PageIsolated(old[0]));

	unsigned long migrated = vm_event(BALLOON_MIGRATE), success = vm_event(PGMIGRATE_SUCCESS);
	KEXPECT_EQ(t, migrate_pages(&isolated, alloc_migration_target, nullptr, 0, MIGRATE_SYNC,
				    MR_COMPACTION), 0);
	KEXPECT_TRUE(t, list_empty(&isolated));
	KEXPECT_EQ(t, vm_event(BALLOON_MIGRATE) - migrated, N - 1);
	KEXPECT_EQ(t, vm_event(PGMIGRATE_SUCCESS) - success, N - 1);
	KEXPECT_EQ(t, tb->host_moves, N - 1);
	KEXPECT_EQ(t, tb->info.isolated_pages, 0UL);
	unsigned long good;
	KEXPECT_EQ(t, balloon_list_check(tb, &good), N);
	KEXPECT_EQ(t, good, N);
	/* The page put back stayed where it was; the others moved (their frames may be reused). */
	int kept = 0;
	{
		struct page *page;
		unsigned long flags;
		spin_lock_irqsave(&tb->info.pages_lock, flags);
		list_for_each_entry(page, &tb->info.pages, lru)
			if (page == old[0])
				kept++;
		spin_unlock_irqrestore(&tb->info.pages_lock, flags);
	}
	KEXPECT_EQ(t, kept, 1);
	KEXPECT_EQ(t, test_balloon_deflate_all(tb), N);
	test_balloon_destroy(tb);
}

/*
 * Contiguous allocation over a balloon page moves it out of the way. The balloon page sits
 * alone in an otherwise free block, so nothing unmovable stands in the range.
 */
static void contig_range_moves_balloon_page(struct ktest *t)
{
	struct test_balloon *tb = test_balloon_create();
	if (!KEXPECT_TRUE(t, tb))
		return;
	const unsigned int order = MAX_ORDER - 1;
	struct page *block = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, order);
	if (!KEXPECT_TRUE(t, block)) {
		test_balloon_destroy(tb);
		return;
	}
	split_page(block, order);
	struct page *victim = block + 5;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (block + i != victim)
			__free_page(block + i);
	balloon_page_enqueue(&tb->info, victim);
	tb->num_pages++;
	KEXPECT_EQ(t, test_balloon_inflate(tb, 15), 15UL);
	unsigned long pfn = page_to_pfn(victim);
	unsigned long moves = tb->host_moves;
	int ret = alloc_contig_range(pfn, pfn + 1, MIGRATE_MOVABLE, GFP_KERNEL);
	KEXPECT_EQ(t, ret, 0);
	if (!ret) {
		KEXPECT_EQ(t, tb->host_moves, moves + 1);
		KEXPECT_EQ(t, tb->last_old_pfn, pfn);
		KEXPECT_FALSE(t, PageOffline(victim));
		free_contig_range(pfn, 1);
	}
	unsigned long good;
	KEXPECT_EQ(t, balloon_list_check(tb, &good), 16UL);
	KEXPECT_EQ(t, good, 16UL);
	test_balloon_destroy(tb);
}

/* Balloon pages scattered among free frames: compaction moves them, the balloon stays whole. */
static void compaction_moves_balloon_pages(struct ktest *t)
{
	static constexpr unsigned long N = 4096;
	struct test_balloon *tb = test_balloon_create();
	if (!KEXPECT_TRUE(t, tb))
		return;
	struct page **pages = (struct page **)kvmalloc(N * sizeof(*pages), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, pages))
		return;
	unsigned long got = 0;
	for (; got < N; got++) {
		pages[got] = balloon_page_alloc();
		if (!pages[got])
			break;
	}
	/* Every other page into the balloon, the rest back: a fragmented range. */
	unsigned long in = 0;
	for (unsigned long i = 0; i < got; i++) {
		if (i & 1) {
			__free_page(pages[i]);
		} else {
			balloon_page_enqueue(&tb->info, pages[i]);
			tb->num_pages++;
			in++;
		}
	}
	kvfree(pages);
	unsigned long migrated = vm_event(BALLOON_MIGRATE);
	compact_nodes();
	KEXPECT_GT(t, vm_event(BALLOON_MIGRATE), migrated);
	KEXPECT_EQ(t, tb->host_moves, vm_event(BALLOON_MIGRATE) - migrated);
	KEXPECT_EQ(t, tb->info.isolated_pages, 0UL);
	unsigned long good;
	KEXPECT_EQ(t, balloon_list_check(tb, &good), in);
	KEXPECT_EQ(t, good, in);
	KEXPECT_EQ(t, test_balloon_deflate_all(tb), in);
	test_balloon_destroy(tb);
}

KTEST_SUITE(reclaim_balloon, KTEST_CASE(inflate_and_deflate),
	    KTEST_CASE(migrate_isolated_balloon_pages), KTEST_CASE(contig_range_moves_balloon_page),
	    KTEST_CASE(compaction_moves_balloon_pages));
