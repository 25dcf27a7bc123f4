/*
 * Per-CPU memory tests: the boot CPU runs on its unit of the first chunk (GS base, GDT, TSS,
 * stacks), and dynamic areas are zeroed, aligned, distinct, reused and refused cleanly; a
 * random allocation sequence is checked against a plain bitmap model after every step.
 */
#include <quarn/ktest.h>
#include <quarn/percpu.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/bitops.h>
#include <quarn/vmalloc.h>
#include <quarn/cpumask.h>
#include <quarn/mm.h>
#include <quarn/workqueue.h>
#include <asm/sections.h>
#include <asm/desc.h>
#include <asm/stacktrace.h>
#include <asm/processor.h>
#include <asm/cpu.h>
#include "../../mm/percpu-internal.h"
#include "text_log.h"


static DEFINE_PER_CPU(int, percpu_test_var) = 17;

namespace {

/*
 * The cases that run the balance pass themselves and count chunks or read its flags keep the
 * queued balance work out of their way while they run.
 */
struct balance_paused {
	bool was;
	balance_paused() : was(READ_ONCE(pcpu_async_enabled))
	{
		WRITE_ONCE(pcpu_async_enabled, false);
		flush_work(&pcpu_balance_work);
	}
	~balance_paused() { WRITE_ONCE(pcpu_async_enabled, was); }
};


bool in_template(const void *p)
{
	return (const char *)p >= __per_cpu_start && (const char *)p < __per_cpu_end;
}

/* Byte range of CPU 0's view of a chunk's usable region. */
unsigned long chunk_start(const struct pcpu_chunk *c)
{
	return (unsigned long)c->base_addr + pcpu_unit_offsets[0] + (unsigned long)c->start_offset;
}
unsigned long chunk_end(const struct pcpu_chunk *c)
{
	return (unsigned long)c->base_addr + pcpu_unit_offsets[0] + (unsigned long)c->nr_pages * PAGE_SIZE -
	       (unsigned long)c->end_offset;
}

int free_bytes(const struct pcpu_chunk *c)
{
	spin_irqsave_guard g(&pcpu_lock);
	return c->free_bytes;
}

/* --- a model of the allocation bitmap, and the hint invariants checked against it --------- */

constexpr int MODEL_BITS = 64 * 1024;
DECLARE_BITMAP(model, MODEL_BITS);

bool model_free_run(int start, int end)
{
	return find_next_bit(model, (unsigned long)end, (unsigned long)start) >= (unsigned long)end;
}

/* Exact extent facts of [base, base + n) of the model. */
struct extent {
	int first_free, left_free, right_free, largest;
};

extent model_extent(int base, int n)
{
	extent e = { n, 0, 0, 0 };
	int run = 0;
	for (int i = 0; i < n; i++) {
		if (test_bit(base + i, model)) {
			run = 0;
			continue;
		}
		if (e.first_free == n)
			e.first_free = i;
		run++;
		if (run > e.largest)
			e.largest = run;
		if (run == i + 1)
			e.left_free = run;
	}
	e.right_free = run;
	return e;
}

/* True when the model holds an aligned free run of bits (what a refused request must lack). */
bool model_has_fit(int map_bits, int bits, int align)
{
	for (int s = 0; s + bits <= map_bits; s += align)
		if (model_free_run(s, s + bits))
			return true;
	return false;
}

/* Every invariant of the chunk's maps and hints that holds after each operation. */
void check_chunk(struct ktest *t, struct pcpu_chunk *c, const char *when)
{
	spin_irqsave_guard g(&pcpu_lock);
	int map_bits = pcpu_chunk_map_bits(c);
	bool ok = true;

	ok &= KEXPECT_TRUE(t, !memcmp(c->alloc_map, model, BITS_TO_LONGS(map_bits) * sizeof(long)));
	ok &= KEXPECT_EQ(t, c->free_bytes, (map_bits - bitmap_weight(model, (unsigned)map_bits)) * 4);

	int empty = 0;
	for (int i = 0; i < pcpu_chunk_nr_blocks(c); i++) {
		const struct pcpu_block_md *b = &c->md_blocks[i];
		int base = i * PCPU_BITMAP_BLOCK_BITS;
		extent e = model_extent(base, PCPU_BITMAP_BLOCK_BITS);

		if (e.largest == PCPU_BITMAP_BLOCK_BITS)
			empty++;
		if (b->contig_hint != e.largest)
			pr_info("percpu test: block %d contig %d@%d scan %d@%d lf %d rf %d ff %d; exact %d lf %d rf %d\n",
				i, b->contig_hint, b->contig_hint_start, b->scan_hint, b->scan_hint_start,
				b->left_free, b->right_free, b->first_free, e.largest, e.left_free, e.right_free);
		ok &= KEXPECT_EQ(t, b->contig_hint, e.largest);
		ok &= KEXPECT_TRUE(t, model_free_run(base + b->contig_hint_start,
						     base + b->contig_hint_start + b->contig_hint));
		ok &= KEXPECT_EQ(t, b->left_free, e.left_free);
		ok &= KEXPECT_EQ(t, b->right_free, e.right_free);
		ok &= KEXPECT_EQ(t, b->first_free, e.first_free);
		if (b->scan_hint) {
			ok &= KEXPECT_LE(t, b->scan_hint, b->contig_hint);
			ok &= KEXPECT_TRUE(t, model_free_run(base + b->scan_hint_start,
							     base + b->scan_hint_start + b->scan_hint));
		}
	}
	ok &= KEXPECT_EQ(t, c->nr_empty_pop_pages, empty);

	const struct pcpu_block_md *md = &c->chunk_md;
	extent e = model_extent(0, map_bits);
	ok &= KEXPECT_LE(t, md->contig_hint, e.largest);
	ok &= KEXPECT_TRUE(t, model_free_run(md->contig_hint_start, md->contig_hint_start + md->contig_hint));
	ok &= KEXPECT_EQ(t, md->first_free, e.first_free);
	if (md->scan_hint)
		ok &= KEXPECT_TRUE(t, model_free_run(md->scan_hint_start, md->scan_hint_start + md->scan_hint));

	/* The chunk is listed in the slot its state calls for. */
	bool listed = false;
	struct pcpu_chunk *pos;
	list_for_each_entry(pos, &pcpu_slot[pcpu_chunk_slot(c)], list)
		listed |= pos == c;
	ok &= KEXPECT_TRUE(t, listed);
	if (!ok)
		pr_info("percpu test: " "chunk state wrong %s\n", when);
}

void model_load(struct pcpu_chunk *c)
{
	spin_irqsave_guard g(&pcpu_lock);
	bitmap_copy(model, c->alloc_map, (unsigned)pcpu_chunk_map_bits(c));
}

/* --- cases ------------------------------------------------------------------------------- */

void percpu_boot_cpu_runs_on_first_chunk(struct ktest *t)
{
	KASSERT_TRUE(t, pcpu_first_chunk != NULL);
	KASSERT_TRUE(t, (unsigned long)__per_cpu_end > (unsigned long)__per_cpu_start);

	/* Static variables live in the unit, not the template; GS base and this_cpu_off agree. */
	unsigned long unit = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[0];
	int *mine = this_cpu_ptr(&cpu_number);
	KEXPECT_FALSE(t, in_template(mine));
	KEXPECT_EQ(t, (unsigned long)mine, unit + (unsigned long)((char *)&cpu_number - __per_cpu_start));
	KEXPECT_EQ(t, rdmsrl(MSR_GS_BASE), __per_cpu_offset[0]);
	KEXPECT_EQ(t, this_cpu_read(this_cpu_off), __per_cpu_offset[0]);
	KEXPECT_NE(t, __per_cpu_offset[0], 0UL);
	KEXPECT_EQ(t, smp_processor_id(), 0);

	/* The unit started as a copy of the template; writes reach only the unit. */
	KEXPECT_EQ(t, percpu_test_var, 17);
	this_cpu_write(percpu_test_var, 42);
	KEXPECT_EQ(t, per_cpu(percpu_test_var, 0), 42);
	KEXPECT_EQ(t, percpu_test_var, 17);
	this_cpu_write(percpu_test_var, 17);

	unsigned long canon = 0;
	KEXPECT_TRUE(t, __is_kernel_percpu_address((unsigned long)mine, &canon));
	KEXPECT_EQ(t, canon, (unsigned long)mine);
	KEXPECT_FALSE(t, is_kernel_percpu_address((unsigned long)&canon));
}

void percpu_boot_cpu_tables_follow(struct ktest *t)
{
	/* The loaded GDT is CPU 0's copy in its unit. */
	struct desc_ptr gdt;
	native_store_gdt(&gdt);
	KEXPECT_EQ(t, gdt.address, (unsigned long)get_cpu_gdt_ro(0));
	KEXPECT_FALSE(t, in_template(get_cpu_gdt_rw(0)));
	KEXPECT_EQ(t, (unsigned long)get_cpu_gdt_rw(0), (unsigned long)this_cpu_ptr(&gdt_page)->gdt);

	/* TSS, interrupt-stack table and interrupt stack point into the unit. */
	struct tss_struct *tss = cpu_entry_tss(0);
	KEXPECT_FALSE(t, in_template(tss));
	unsigned long df = per_cpu(cpu_tss_rw, 0).x86_tss.ist[IST_INDEX_DF];
	KEXPECT_TRUE(t, is_kernel_percpu_address(df - 1));
	KEXPECT_FALSE(t, in_template((void *)(df - 1)));
	char *irq_top = this_cpu_read(hardirq_stack_ptr);
	KEXPECT_TRUE(t, is_kernel_percpu_address((unsigned long)irq_top - 1));
	KEXPECT_FALSE(t, in_template(irq_top - 1));

	/* CPU identification copied into the unit is what the feature tests read. */
	KEXPECT_EQ(t, cpu_data(0).x86, boot_cpu_data.x86);
	KEXPECT_EQ(t, cpu_data(0).x86_vendor, boot_cpu_data.x86_vendor);
	KEXPECT_EQ(t, this_cpu_has(X86_FEATURE_FPU), boot_cpu_has(X86_FEATURE_FPU));
}

void percpu_dynamic_areas(struct ktest *t)
{
	static const struct {
		size_t size, align;
	} cases[] = {
		{ 1, 1 },    { 4, 4 },     { 8, 8 },      { 12, 4 },   { 64, 64 },
		{ 100, 16 }, { 256, 2048 }, { 4096, 4096 }, { 6000, 8 }, { 24, 1 },
	};
	constexpr int N = sizeof(cases) / sizeof(cases[0]);
	void *p[N];
	struct pcpu_chunk *c = pcpu_first_chunk;
	int before = free_bytes(c);

	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < N; i++) {
			p[i] = __alloc_percpu(cases[i].size, cases[i].align);
			KASSERT_TRUE(t, p[i] != NULL);
			char *a = (char *)per_cpu_ptr(p[i], 0);
			size_t align = cases[i].align < 4 ? 4 : cases[i].align;
			KEXPECT_EQ(t, (unsigned long)a % align, 0UL);
			KEXPECT_GE(t, (unsigned long)a, chunk_start(c));
			KEXPECT_LE(t, (unsigned long)a + cases[i].size, chunk_end(c));
			/* Zeroed even though the first round left a pattern behind. */
			KEXPECT_TRUE(t, memchr_inv(a, 0, cases[i].size) == NULL);
			for (int j = 0; j < i; j++) {
				char *b = (char *)per_cpu_ptr(p[j], 0);
				KEXPECT_TRUE(t, a + cases[i].size <= b || b + cases[j].size <= a);
			}
			memset(a, 0xa5, cases[i].size);
		}
		for (int i = 0; i < N; i++)
			free_percpu(p[i]);
		KEXPECT_EQ(t, free_bytes(c), before);
	}

	/* One byte takes one 4-byte granule; a freed area is handed out again. */
	void *one = __alloc_percpu(1, 1);
	KEXPECT_EQ(t, free_bytes(c), before - 4);
	free_percpu(one);
	void *a = alloc_percpu(u64);
	free_percpu(a);
	void *b = alloc_percpu(u64);
	KEXPECT_EQ(t, (unsigned long)a, (unsigned long)b);
	*per_cpu_ptr((u64 *)b, 0) = 7;
	KEXPECT_EQ(t, *this_cpu_ptr((u64 *)b), 7ULL);
	free_percpu(b);
	free_percpu(NULL);
	KEXPECT_EQ(t, free_bytes(c), before);

	model_load(c);
	check_chunk(t, c, "after the area round trips");
}

void percpu_illegal_requests(struct ktest *t)
{
	ktest_expect_warnings(t, "mm/percpu.cpp", 1);
	balance_paused paused;
	static const struct {
		size_t size, align;
	} bad[] = { { 0, 4 }, { PCPU_MIN_UNIT_SIZE + 1, 4 }, { 16, 8192 }, { 16, 12 } };

	for (const auto &r : bad)
		KEXPECT_TRUE(t, __alloc_percpu_gfp(r.size, r.align, GFP_KERNEL | __GFP_NOWARN) == NULL);

	int warned = text_log_count("illegal size (32772) or align (4) for percpu allocation");
	KEXPECT_TRUE(t, __alloc_percpu(PCPU_MIN_UNIT_SIZE + 1, 4) == NULL);
	KEXPECT_EQ(t, text_log_count("illegal size (32772) or align (4) for percpu allocation"), warned + 1);
	/*
	 * The largest legal request is not refused as illegal: an atomic one finds no populated
	 * room that large, a sleeping one gets a chunk of its own.
	 */
	KEXPECT_TRUE(t, __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, 4, GFP_NOWAIT | __GFP_NOWARN) == NULL);
	void *big = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, 4, GFP_KERNEL | __GFP_NOWARN);
	KEXPECT_TRUE(t, big != NULL);
	KEXPECT_EQ(t, text_log_count("illegal size (32768)"), 0);
	free_percpu(big);
	pcpu_balance_workfn(NULL);
}

void percpu_full_first_chunk_grows(struct ktest *t)
{
	balance_paused paused;
	static void *areas[128];
	struct pcpu_chunk *c = pcpu_first_chunk;
	int before = free_bytes(c);
	int n = 0, in_first = 0;
	int lines = text_log_count("percpu: allocation failed");

	/*
	 * Atomic requests fill the first chunk (and whatever populated room an earlier chunk
	 * kept) and then fail silently, arming the refill.
	 */
	while (n < 128 && (areas[n] = __alloc_percpu_gfp(1024, 4, GFP_NOWAIT)) != NULL) {
		unsigned long a = (unsigned long)per_cpu_ptr(areas[n], 0);
		in_first += a >= chunk_start(c) && a < chunk_end(c);
		n++;
	}
	KEXPECT_LT(t, n, 128);
	KEXPECT_EQ(t, in_first, before / 1024);
	KEXPECT_EQ(t, free_bytes(c), before - in_first * 1024);
	pcpu_atomic_alloc_failed = false;
	KEXPECT_TRUE(t, __alloc_percpu_gfp(1024, 4, GFP_ATOMIC) == NULL);
	KEXPECT_TRUE(t, pcpu_atomic_alloc_failed);
	KEXPECT_EQ(t, text_log_count("percpu: allocation failed"), lines);
	pcpu_atomic_alloc_failed = false;

	/* A sleeping request grows the allocator by a chunk in the vmalloc space. */
	void *more = __alloc_percpu(1024, 4);
	KASSERT_TRUE(t, more != NULL);
	KEXPECT_TRUE(t, is_vmalloc_addr(per_cpu_ptr(more, 0)));
	KEXPECT_EQ(t, free_bytes(c), before - in_first * 1024);
	free_percpu(more);

	for (int i = 0; i < n; i++)
		free_percpu(areas[i]);
	KEXPECT_EQ(t, free_bytes(c), before);
	model_load(c);
	check_chunk(t, c, "after filling and emptying the chunk");
	pcpu_balance_workfn(NULL);
}

void percpu_reserved_chunk_only(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	static void *areas[16];
	struct pcpu_chunk *r = pcpu_reserved_chunk;
	KASSERT_TRUE(t, r != NULL);
	int before = free_bytes(r);
	int dyn_before = free_bytes(pcpu_first_chunk);
	int reported = text_log_count("alloc from reserved chunk failed");
	int n = 0;

	while (n < 16 && (areas[n] = __alloc_reserved_percpu(1024, 8)) != NULL) {
		unsigned long a = (unsigned long)per_cpu_ptr(areas[n], 0);
		KEXPECT_GE(t, a, chunk_start(r));
		KEXPECT_LE(t, a + 1024, chunk_end(r));
		n++;
	}
	KEXPECT_EQ(t, n, PERCPU_MODULE_RESERVE / 1024);
	/* A full reserved chunk does not spill into the dynamic one. */
	KEXPECT_EQ(t, free_bytes(pcpu_first_chunk), dyn_before);
	KEXPECT_EQ(t, text_log_count("alloc from reserved chunk failed"), reported + 1);
	for (int i = 0; i < n; i++)
		free_percpu(areas[i]);
	KEXPECT_EQ(t, free_bytes(r), before);
}

void random_sequence(struct ktest *t, u32 seed)
{
	static const int sizes[] = { 4, 8, 12, 16, 24, 40, 64, 100, 256, 512, 1000, 2048, 4000, 4096, 6000, 8192 };
	static const int aligns[] = { 4, 4, 8, 16, 64, 256, 1024, 4096 };
	constexpr int MAX_LIVE = 48;
	static struct {
		void *ptr;
		int bit_off, bits;
	} live[MAX_LIVE];
	struct pcpu_chunk *c = pcpu_first_chunk;
	int map_bits = pcpu_chunk_map_bits(c);
	KASSERT_TRUE(t, map_bits <= MODEL_BITS);
	int nlive = 0;
	int before = free_bytes(c);
	auto rnd = [&seed]() {
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	unsigned long unit_base = (unsigned long)c->base_addr + pcpu_unit_offsets[0];
	int refused = 0;
	int last_free_off = -1, last_free_bits = 0, last_alloc_off = -1, last_alloc_bits = 0;

	model_load(c);
	for (int step = 0; step < 1500; step++) {
		bool do_alloc = nlive == 0 || (nlive < MAX_LIVE && rnd() % 8 < 5);
		if (do_alloc) {
			int size = sizes[rnd() % (sizeof(sizes) / sizeof(sizes[0]))];
			int align = aligns[rnd() % (sizeof(aligns) / sizeof(aligns[0]))];
			/* Atomic: the model follows the first chunk, which atomic requests cannot outgrow. */
			void *p = __alloc_percpu_gfp((size_t)size, (size_t)align, GFP_NOWAIT | __GFP_NOWARN);
			unsigned long a = p ? (unsigned long)per_cpu_ptr(p, 0) : 0;
			if (p && (a < chunk_start(c) || a >= chunk_end(c))) {
				/* Served by populated room of another chunk: a refusal for the first. */
				free_percpu(p);
				p = NULL;
			}
			if (!p) {
				refused++;
				/*
				 * Hints judge the padding of the regions they know, so an aligned
				 * request may miss a smaller aligned fit; but any free run that
				 * holds the request at every alignment must be found.
				 */
				if (!KEXPECT_FALSE(t, model_has_fit(map_bits, size / 4 + align / 4 - 1, 1))) {
					pr_info("percpu test: " "step %d: size %d align %d refused with room\n", step, size, align);
					extent e = model_extent(0, map_bits);
					pr_info("percpu test: chunk contig %d@%d scan %d@%d first %d; largest %d first %d\n",
						c->chunk_md.contig_hint, c->chunk_md.contig_hint_start,
						c->chunk_md.scan_hint, c->chunk_md.scan_hint_start,
						c->chunk_md.first_free, e.largest, e.first_free);
					break;
				}
			} else {
				int bit_off = (int)((a - unit_base) / 4);
				KEXPECT_EQ(t, a % (unsigned long)align, 0UL);
				KEXPECT_TRUE(t, model_free_run(bit_off, bit_off + size / 4));
				KEXPECT_TRUE(t, memchr_inv((void *)a, 0, (size_t)size) == NULL);
				memset((void *)a, 0x5a, (size_t)size);
				bitmap_set(model, (unsigned)bit_off, (unsigned)size / 4);
				live[nlive++] = { p, bit_off, size / 4 };
				last_alloc_off = bit_off;
				last_alloc_bits = size / 4;
			}
		} else {
			int i = (int)(rnd() % (unsigned)nlive);
			last_free_off = live[i].bit_off;
			last_free_bits = live[i].bits;
			free_percpu(live[i].ptr);
			bitmap_clear(model, (unsigned)live[i].bit_off, (unsigned)live[i].bits);
			live[i] = live[--nlive];
		}
		int failures = t->failures;
		check_chunk(t, c, "in the random sequence");
		if (t->failures != failures) {
			pr_info("percpu test: " "first wrong state at step %d (alloc %d, last free %d+%d, last alloc %d+%d)\n", step, do_alloc, last_free_off, last_free_bits, last_alloc_off, last_alloc_bits);
			break;
		}
	}
	while (nlive)
		free_percpu(live[--nlive].ptr);
	KEXPECT_EQ(t, free_bytes(c), before);
	KEXPECT_GT(t, refused, 0);
}

void percpu_random_sequence_matches_model(struct ktest *t)
{
	static const u32 seeds[] = { 0x5eed1234u, 1u, 0xdeadbeefu, 0x12345u };
	for (u32 seed : seeds) {
		int failures = t->failures;
		random_sequence(t, seed);
		if (t->failures != failures) {
			pr_info("percpu test: seed %#x\n", seed);
			break;
		}
	}
}

/* --- chunks beyond the first ----------------------------------------------------------- */

int chunks_in_slot(int slot)
{
	spin_irqsave_guard g(&pcpu_lock);
	int n = 0;
	struct pcpu_chunk *pos;
	list_for_each_entry(pos, &pcpu_slot[slot], list)
		n++;
	return n;
}

struct pcpu_chunk *chunk_of(void *ptr)
{
	spin_irqsave_guard g(&pcpu_lock);
	return pcpu_chunk_addr_search((char *)ptr + ((unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start));
}

u32 stamp(int i, unsigned int cpu)
{
	return 0x9e3779b9u * (u32)(i + 1) ^ (cpu << 24);
}

/*
 * Many more areas than the first chunk holds: every area is a separate object in every CPU's
 * unit, congruent across CPUs, survives frees and reuse around it, and the chunks go again.
 */
void percpu_chunks_grow_distinct_per_cpu(struct ktest *t)
{
	balance_paused paused;
	constexpr int N = 600;
	static u32 *areas[N];
	static int sizes[N];
	u32 seed = 0x1234567u;
	auto rnd = [&seed]() {
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	int populated_before = pcpu_nr_populated;
	int first_before = free_bytes(pcpu_first_chunk);
	unsigned int cpu;

	auto fill = [&](int i) {
		sizes[i] = 4 << (rnd() % 10); /* 4 bytes .. 2 KiB */
		areas[i] = (u32 *)__alloc_percpu((size_t)sizes[i], (size_t)(rnd() % 2 ? 4 : sizes[i]));
		if (!areas[i])
			return false;
		for_each_possible_cpu(cpu) {
			u32 *a = per_cpu_ptr(areas[i], cpu);
			if (memchr_inv(a, 0, (size_t)sizes[i]))
				return false;
			for (int w = 0; w < sizes[i] / 4; w++)
				a[w] = stamp(i, cpu) + (u32)w;
		}
		return true;
	};
	auto intact = [&](int i) {
		for_each_possible_cpu(cpu) {
			u32 *a = per_cpu_ptr(areas[i], cpu);
			for (int w = 0; w < sizes[i] / 4; w++)
				if (a[w] != stamp(i, cpu) + (u32)w)
					return false;
		}
		return true;
	};

	int bad = 0, outside = 0;
	for (int i = 0; i < N; i++) {
		KASSERT_TRUE(t, fill(i));
		outside += is_vmalloc_addr(per_cpu_ptr(areas[i], 0));
	}
	KEXPECT_GT(t, outside, 0);

	/* Each CPU's copy sits at the same distance from CPU 0's as the units do. */
	for (int i = 0; i < N; i++)
		for_each_possible_cpu(cpu)
			bad += (unsigned long)per_cpu_ptr(areas[i], cpu) - (unsigned long)per_cpu_ptr(areas[i], 0) !=
			       pcpu_unit_offsets[cpu] - pcpu_unit_offsets[0];
	KEXPECT_EQ(t, bad, 0);

	/* Free a random half, refill, three times over; the others keep their contents. */
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < N; i++)
			if (rnd() % 2) {
				free_percpu(areas[i]);
				areas[i] = NULL;
			}
		for (int i = 0; i < N; i++)
			if (areas[i])
				bad += !intact(i);
		for (int i = 0; i < N; i++)
			if (!areas[i])
				KASSERT_TRUE(t, fill(i));
	}
	for (int i = 0; i < N; i++)
		bad += !intact(i);
	KEXPECT_EQ(t, bad, 0);

	/* A free finds the chunk through the page from any address it is given. */
	for (int i = 0; i < N; i++)
		if (is_vmalloc_addr(per_cpu_ptr(areas[i], 0))) {
			struct pcpu_chunk *ch = chunk_of(areas[i]);
			KEXPECT_TRUE(t, ch != NULL && ch != pcpu_first_chunk && !ch->immutable);
			break;
		}

	for (int i = 0; i < N; i++)
		free_percpu(areas[i]);
	KEXPECT_EQ(t, free_bytes(pcpu_first_chunk), first_before);

	/* Wholly free chunks but one go; what stays populated is that one's pages. */
	KEXPECT_GE(t, chunks_in_slot(pcpu_nr_slots - 1), 1);
	pcpu_balance_workfn(NULL);
	KEXPECT_EQ(t, chunks_in_slot(pcpu_nr_slots - 1), 1);
	KEXPECT_LE(t, pcpu_nr_populated, populated_before + pcpu_unit_pages);
}

/* A balance run after an atomic failure populates four pages even with enough spare ones. */
void percpu_balance_refills_after_atomic_failure(struct ktest *t)
{
	balance_paused paused;
	pcpu_balance_workfn(NULL);
	int empty = pcpu_nr_empty_pop_pages;
	int populated = pcpu_nr_populated;
	KEXPECT_GE(t, empty, PCPU_EMPTY_POP_PAGES_HIGH);

	/* Without a failure, a run with enough spare pages does nothing. */
	pcpu_balance_workfn(NULL);
	KEXPECT_EQ(t, pcpu_nr_populated, populated);

	pcpu_atomic_alloc_failed = true;
	pcpu_balance_workfn(NULL);
	KEXPECT_FALSE(t, pcpu_atomic_alloc_failed);
	KEXPECT_EQ(t, pcpu_nr_populated, populated + PCPU_EMPTY_POP_PAGES_HIGH);
	KEXPECT_EQ(t, pcpu_nr_empty_pop_pages, empty + PCPU_EMPTY_POP_PAGES_HIGH);
	KEXPECT_EQ(t, pcpu_nr_pages(), (unsigned long)pcpu_nr_populated * (unsigned long)pcpu_nr_units);
}

/* With two wholly free chunks, one run destroys the second and keeps the first. */
void percpu_balance_keeps_one_free_chunk(struct ktest *t)
{
	balance_paused paused;
	/* Unit-sized requests until two vmalloc chunks have been started. */
	constexpr int MAX = 200;
	static void *areas[MAX];
	struct pcpu_chunk *seen[2] = {};
	int n = 0;
	while (n < MAX && !seen[1]) {
		areas[n] = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
		KASSERT_TRUE(t, areas[n] != NULL);
		struct pcpu_chunk *ch = chunk_of(areas[n++]);
		if (ch == pcpu_first_chunk)
			continue;
		if (!seen[0])
			seen[0] = ch;
		else if (ch != seen[0])
			seen[1] = ch;
	}
	KASSERT_TRUE(t, seen[1] != NULL);
	while (n)
		free_percpu(areas[--n]);
	KEXPECT_GE(t, chunks_in_slot(pcpu_nr_slots - 1), 2);
	pcpu_balance_workfn(NULL);
	KEXPECT_EQ(t, chunks_in_slot(pcpu_nr_slots - 1), 1);
}

void percpu_ptr_to_phys(struct ktest *t)
{
	balance_paused paused;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *v = per_cpu_ptr(&percpu_test_var, cpu);
		KEXPECT_EQ(t, per_cpu_ptr_to_phys(v), __pa(v));
	}

	/* An area of a vmalloc chunk: the page behind it plus the offset. */
	static void *fill[64];
	int n = 0;
	void *p = NULL;
	while (n < 64) {
		p = __alloc_percpu(2048, 8);
		KASSERT_TRUE(t, p != NULL);
		if (is_vmalloc_addr(per_cpu_ptr(p, 0)))
			break;
		fill[n++] = p;
	}
	for_each_possible_cpu(cpu) {
		char *v = (char *)per_cpu_ptr(p, cpu) + 100;
		KEXPECT_EQ(t, per_cpu_ptr_to_phys(v),
			   page_to_phys(vmalloc_to_page(v)) + ((unsigned long)v & (PAGE_SIZE - 1)));
		/* Same bytes through the direct map. */
		*v = 0x5c;
		KEXPECT_EQ(t, *(char *)__va(per_cpu_ptr_to_phys(v)), 0x5c);
	}
	free_percpu(p);
	while (n)
		free_percpu(fill[--n]);
	pcpu_balance_workfn(NULL);
}

} // namespace

KTEST_SUITE(percpu, KTEST_CASE(percpu_boot_cpu_runs_on_first_chunk),
	    KTEST_CASE(percpu_boot_cpu_tables_follow), KTEST_CASE(percpu_dynamic_areas),
	    KTEST_CASE(percpu_illegal_requests), KTEST_CASE(percpu_full_first_chunk_grows),
	    KTEST_CASE(percpu_reserved_chunk_only), KTEST_CASE(percpu_random_sequence_matches_model),
	    KTEST_CASE(percpu_chunks_grow_distinct_per_cpu),
	    KTEST_CASE(percpu_balance_refills_after_atomic_failure),
	    KTEST_CASE(percpu_balance_keeps_one_free_chunk), KTEST_CASE(percpu_ptr_to_phys));
