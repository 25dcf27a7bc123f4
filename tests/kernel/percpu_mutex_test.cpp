/*
 * Per-CPU chunk creation under its sleeping lock: an atomic request that finds no populated
 * room fails at once (it neither sleeps on the lock nor creates a chunk) and leaves the refill
 * to the balance work; sleeping requests racing on four CPUs get distinct areas.
 */
#include <quarn/ktest.h>
#include <quarn/percpu.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/mutex.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/atomic.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/err.h>
#include <quarn/cpumask.h>
#include <asm/irqflags.h>
#include "../../mm/percpu-internal.h"

namespace {

int count_chunks(void)
{
	int n = 0;
	spin_irqsave_guard g(&pcpu_lock);
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct list_head *pos;
		list_for_each(pos, &pcpu_slot[slot])
			n++;
	}
	return n;
}

/*
 * With pcpu_alloc_mutex held by us and interrupts off, atomic requests fill every populated
 * free byte and then fail: a request that wanted the lock would never return here. No chunk
 * appears meanwhile; once the lock is free, the balance work answers the failure.
 */
void percpu_atomic_full_never_sleeps(struct ktest *t)
{
	constexpr int MAX = 4096;
	static void *areas[MAX];
	int n = 0;

	KASSERT_TRUE(t, mutex_trylock(&pcpu_alloc_mutex));
	int chunks = count_chunks();
	unsigned long flags;
	local_irq_save(flags);
	while (n < MAX && (areas[n] = __alloc_percpu_gfp(1024, 8, GFP_ATOMIC)) != NULL)
		n++;
	bool failed_flag = READ_ONCE(pcpu_atomic_alloc_failed);
	local_irq_restore(flags);
	KEXPECT_LT(t, n, MAX);
	KEXPECT_TRUE(t, failed_flag);
	KEXPECT_EQ(t, count_chunks(), chunks);
	/* Still nothing: the refill cannot run while we hold the lock. */
	KEXPECT_TRUE(t, __alloc_percpu_gfp(1024, 8, GFP_NOWAIT | __GFP_NOWARN) == NULL);
	mutex_unlock(&pcpu_alloc_mutex);

	/* The queued balance work populates fresh pages; an atomic request then succeeds. */
	void *late = NULL;
	unsigned long deadline = jiffies + 20 * HZ;
	while (!(late = __alloc_percpu_gfp(1024, 8, GFP_ATOMIC)) && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, late != NULL);
	free_percpu(late);

	for (int i = 0; i < n; i++)
		free_percpu(areas[i]);
}

constexpr unsigned int NR_THREADS = 4;
constexpr int PER_THREAD = 64;
constexpr size_t AREA = 16384; /* together 4 MiB a unit: more than a chunk holds */

struct racer {
	void *areas[PER_THREAD];
	int got;
	struct completion done;
};

struct race {
	atomic_t ready;
	struct completion go;
	struct racer r[NR_THREADS];
};

int racer_fn(void *arg)
{
	struct race *race = (struct race *)arg;
	unsigned int me = smp_processor_id();
	struct racer *r = &race->r[me];

	atomic_inc(&race->ready);
	wait_for_completion(&race->go);
	for (int i = 0; i < PER_THREAD; i++) {
		void *p = __alloc_percpu(AREA, 8);
		if (!p)
			break;
		/* Stamp every CPU's copy: an area handed out twice gets overwritten. */
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(p, cpu), (int)(me * PER_THREAD + i) & 0xff, AREA);
		r->areas[r->got++] = p;
	}
	complete(&r->done);
	return 0;
}

/*
 * Four CPUs make sleeping requests at once, together far more than the first chunk holds, so
 * chunks are created while the others wait on the lock: every area is distinct and keeps the
 * bytes its owner wrote.
 */
void percpu_concurrent_sleeping_distinct(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), NR_THREADS);
	static struct race race;
	memset(&race, 0, sizeof(race));
	init_completion(&race.go);
	int chunks_before = count_chunks();

	struct task_struct *tasks[NR_THREADS];
	for (unsigned int c = 0; c < NR_THREADS; c++) {
		init_completion(&race.r[c].done);
		tasks[c] = kthread_create_on_cpu(racer_fn, &race, c, "pcpurace/%u");
		KASSERT_FALSE(t, IS_ERR(tasks[c]));
	}
	for (unsigned int c = 0; c < NR_THREADS; c++)
		wake_up_process(tasks[c]);
	/* All four wait at the start line, then go together. */
	while (atomic_read(&race.ready) < (int)NR_THREADS)
		schedule_timeout_uninterruptible(1);
	complete_all(&race.go);
	for (unsigned int c = 0; c < NR_THREADS; c++)
		wait_for_completion(&race.r[c].done);

	int total = 0;
	for (unsigned int c = 0; c < NR_THREADS; c++) {
		KEXPECT_EQ(t, race.r[c].got, PER_THREAD);
		total += race.r[c].got;
	}
	KEXPECT_GT(t, count_chunks(), chunks_before);

	/* No two areas overlap, and each still holds its owner's stamp on every CPU. */
	int overlaps = 0, smudged = 0;
	for (unsigned int a = 0; a < NR_THREADS; a++)
		for (int i = 0; i < race.r[a].got; i++) {
			unsigned long pa = (unsigned long)race.r[a].areas[i];
			for (unsigned int b = 0; b < NR_THREADS; b++)
				for (int j = 0; j < race.r[b].got; j++) {
					if (a == b && i == j)
						continue;
					unsigned long pb = (unsigned long)race.r[b].areas[j];
					overlaps += pa < pb + AREA && pb < pa + AREA;
				}
			u8 want = (u8)((a * PER_THREAD + (unsigned int)i) & 0xff);
			unsigned int cpu;
			for_each_possible_cpu(cpu) {
				const u64 *words = (const u64 *)per_cpu_ptr(race.r[a].areas[i], cpu);
				for (size_t k = 0; k < AREA / sizeof(u64); k++)
					smudged += words[k] != want * 0x0101010101010101ULL;
			}
		}
	KEXPECT_EQ(t, overlaps, 0);
	KEXPECT_EQ(t, smudged, 0);
	KEXPECT_EQ(t, total, (int)(NR_THREADS * PER_THREAD));

	for (unsigned int c = 0; c < NR_THREADS; c++)
		for (int i = 0; i < race.r[c].got; i++)
			free_percpu(race.r[c].areas[i]);
	pcpu_balance_workfn(NULL);
}

} // namespace

KTEST_SUITE(percpu_mutex,
	    KTEST_CASE(percpu_atomic_full_never_sleeps),
	    KTEST_CASE(percpu_concurrent_sleeping_distinct));
