/*
 * The ChaCha20 generator behind every kernel random number: a primary generator seeded from the
 * input pool and reseeded from it every 300 seconds, one generator per memory node seeded from
 * the primary once it is ready, backtracking protection after each request, per-CPU batches for
 * get_random_u32/u64, readiness waits and callbacks, and the unseeded-use warning.
 *
 * crng_init: 0 unseeded, 1 fast-loaded (64 bytes of early input XORed into the key), 2 ready.
 * It only increases; each transition is made by exactly one caller.
 */
#define MODULE_PARAM_PREFIX "random."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kstrtox.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/moduleparam.h>
#include <quarn/nodemask.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <quarn/topology.h>
#include <asm/archrandom.h>
#include "random_internal.h"

struct crng_state primary_crng = {
	.state = {},
	.init_time = 0,
	.lock = __SPIN_LOCK_UNLOCKED(primary_crng.lock),
};

/* Per-node generators, published once by compare-and-swap and then never changed. */
struct crng_state **crng_node_pool;

int crng_init;
int crng_init_cnt; /* guarded by primary_crng.lock */
unsigned long crng_global_init_time;
bool crng_need_final_init;
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

static void do_numa_crng_init(struct work_struct *work);
static DECLARE_WORK(numa_crng_init_work, do_numa_crng_init);

bool trust_cpu = true;

static int __init parse_trust_cpu(char *arg)
{
	return kstrtobool(arg, &trust_cpu);
}
early_param("random.trust_cpu", parse_trust_cpu);

int ratelimit_disable;
module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);

/* One second, three messages; what is held back is counted and reported once ready. */
struct ratelimit_state unseeded_warning = {
	__RAW_SPIN_LOCK_UNLOCKED(unseeded_warning.lock), HZ, 3, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE,
};
struct ratelimit_state urandom_warning = {
	__RAW_SPIN_LOCK_UNLOCKED(urandom_warning.lock), HZ, 3, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE,
};

static DEFINE_SPINLOCK(random_ready_list_lock);
static LIST_HEAD(random_ready_list); /* guarded by random_ready_list_lock */

/* A 64-bit hardware value: RDSEED, else RDRAND, else false. */
static bool arch_seed_or_random(unsigned long *v)
{
	return arch_get_random_seed_long(v) || arch_get_random_long(v);
}

/* --- seeding -------------------------------------------------------------------------------- */

void crng_initialize(struct crng_state *crng)
{
	bool arch_init = true;

	chacha_init_consts(crng->state);
	if (crng == &primary_crng)
		_extract_entropy(&input_pool, &crng->state[4], sizeof(u32) * 12);
	else
		_get_random_bytes(&crng->state[4], sizeof(u32) * 12);
	for (int i = 4; i < 16; i++) {
		unsigned long rv;
		if (!arch_seed_or_random(&rv)) {
			rv = random_get_entropy();
			arch_init = false;
		}
		crng->state[i] ^= (u32)rv;
	}
	if (trust_cpu && arch_init && crng == &primary_crng) {
		invalidate_batched_entropy();
		schedule_work(&numa_crng_init_work);
		WRITE_ONCE(crng_init, 2);
		pr_notice("random: crng done (trusting CPU's manufacturer)\n");
	}
	/* Due for a reseed at its first use once ready. */
	crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

int crng_fast_load(const char *cp, size_t len)
{
	unsigned long flags;
	int used = 0;
	bool done = false;

	local_irq_save(flags);
	if (!spin_trylock(&primary_crng.lock)) {
		local_irq_restore(flags);
		return 0;
	}
	if (crng_init != 0) {
		spin_unlock_irqrestore(&primary_crng.lock, flags);
		return 0;
	}
	u8 *key = (u8 *)&primary_crng.state[4];
	while (len > 0 && crng_init_cnt < CRNG_INIT_CNT_THRESH) {
		key[crng_init_cnt % CHACHA_KEY_SIZE] ^= (u8)*cp++;
		crng_init_cnt++;
		len--;
		used++;
	}
	/* The level changes under the lock, so only one caller reports it. */
	if (crng_init_cnt >= CRNG_INIT_CNT_THRESH) {
		WRITE_ONCE(crng_init, 1);
		done = true;
	}
	spin_unlock_irqrestore(&primary_crng.lock, flags);

	if (done) {
		invalidate_batched_entropy();
		wake_up_interruptible(&crng_init_wait);
		pr_notice("random: fast init done\n");
	}
	return used;
}

/* Device data before readiness: stirred into the key without counting towards the fast load. */
void crng_slow_load(const char *cp, size_t len)
{
	static u8 lfsr = 1;
	unsigned long flags;

	if (!len)
		return;
	local_irq_save(flags);
	if (!spin_trylock(&primary_crng.lock)) {
		local_irq_restore(flags);
		return;
	}
	if (crng_init != 0) {
		spin_unlock_irqrestore(&primary_crng.lock, flags);
		return;
	}
	u8 *key = (u8 *)&primary_crng.state[4];
	size_t n = max(len, (size_t)CHACHA_KEY_SIZE);
	for (size_t i = 0; i < n; i++) {
		/* Galois shift register, taps x^8 + x^6 + x^5 + x^4 + 1. */
		u8 out = lfsr & 1;
		lfsr >>= 1;
		if (out)
			lfsr ^= 0xb8;
		u8 prev = key[i % CHACHA_KEY_SIZE];
		key[i % CHACHA_KEY_SIZE] ^= (u8)cp[i % len] ^ lfsr;
		lfsr += (u8)((prev << 3) | (prev >> 5));
	}
	spin_unlock_irqrestore(&primary_crng.lock, flags);
}

void crng_reseed(struct crng_state *crng, struct entropy_store *r)
{
	union {
		u8 block[CHACHA_BLOCK_SIZE];
		u32 key[8];
	} buf;

	memset(&buf, 0, sizeof(buf));
	if (r) {
		if (extract_entropy(r, &buf, 32, 16) == 0)
			return;
	} else {
		/* The first half of a primary block seeds this node; the rest rekeys the primary. */
		_extract_crng(&primary_crng, buf.block);
		_crng_backtrack_protect(&primary_crng, buf.block, CHACHA_KEY_SIZE);
	}

	{
		spin_irqsave_guard guard(&crng->lock);
		for (int i = 0; i < 8; i++) {
			unsigned long rv;
			if (!arch_seed_or_random(&rv))
				rv = random_get_entropy();
			crng->state[i + 4] ^= buf.key[i] ^ (u32)rv;
		}
		memzero_explicit(&buf, sizeof(buf));
		crng->init_time = jiffies;
	}

	if (crng == &primary_crng && !crng_ready()) {
		if (!system_wq)
			crng_need_final_init = true;
		else
			crng_finalize_init(crng);
	}
}

void crng_finalize_init(struct crng_state *crng)
{
	if (crng != &primary_crng)
		return;
	if (!system_wq) {
		crng_need_final_init = true;
		return;
	}
	/* Two CPUs may finish a reseed at once: only the one that moves the level on completes. */
	int old = READ_ONCE(crng_init);
	for (;;) {
		if (old >= 2)
			return;
		int seen = cmpxchg(&crng_init, old, 2);
		if (seen == old)
			break;
		old = seen;
	}
	crng_need_final_init = false;

	invalidate_batched_entropy();
	schedule_work(&numa_crng_init_work);
	process_random_ready_list();
	wake_up_interruptible(&crng_init_wait);
	kill_fasync(&fasync, SIGIO, POLL_IN);
	pr_notice("crng init done\n");
	if (unseeded_warning.missed) {
		pr_notice("random: %d get_random_xx warning(s) missed due to ratelimiting\n",
			  unseeded_warning.missed);
		unseeded_warning.missed = 0;
	}
	if (urandom_warning.missed) {
		pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n",
			  urandom_warning.missed);
		urandom_warning.missed = 0;
	}
}

static void do_numa_crng_init(struct work_struct *work)
{
	struct crng_state **pool =
		(struct crng_state **)kcalloc(nr_node_ids, sizeof(*pool), GFP_KERNEL | __GFP_NOFAIL);
	int i;

	for_each_online_node(i) {
		struct crng_state *crng = (struct crng_state *)kmalloc_node(
			sizeof(struct crng_state), GFP_KERNEL | __GFP_NOFAIL, i);
		spin_lock_init(&crng->lock);
		crng_initialize(crng);
		pool[i] = crng;
	}
	if (cmpxchg(&crng_node_pool, (struct crng_state **)nullptr, pool) != nullptr) {
		for_each_node(i)
			kfree(pool[i]);
		kfree(pool);
	}
}

/* --- output --------------------------------------------------------------------------------- */

void _extract_crng(struct crng_state *crng, u8 out[CHACHA_BLOCK_SIZE])
{
	unsigned long init_time = READ_ONCE(crng->init_time);

	/* Decided without the lock: two CPUs may both reseed, and either result is sound. */
	if (crng_ready() && (time_after(READ_ONCE(crng_global_init_time), init_time) ||
			     time_after(jiffies, init_time + CRNG_RESEED_INTERVAL)))
		crng_reseed(crng, crng == &primary_crng ? &input_pool : nullptr);

	spin_irqsave_guard guard(&crng->lock);
	unsigned long v;
	if (arch_get_random_long(&v))
		crng->state[14] ^= (u32)v;
	chacha20_block(crng->state, out);
	if (crng->state[12] == 0)
		crng->state[13]++;
}

/* The generator of this CPU's memory node, or the primary one. */
static struct crng_state *select_crng(void)
{
	struct crng_state **pool = READ_ONCE(crng_node_pool);
	struct crng_state *crng = pool ? pool[numa_node_id()] : nullptr;

	return crng ? crng : &primary_crng;
}

void extract_crng(u8 out[CHACHA_BLOCK_SIZE])
{
	_extract_crng(select_crng(), out);
}

void _crng_backtrack_protect(struct crng_state *crng, u8 tmp[CHACHA_BLOCK_SIZE], int used)
{
	used = (int)round_up((unsigned int)used, sizeof(u32));
	if (used + CHACHA_KEY_SIZE > CHACHA_BLOCK_SIZE) {
		extract_crng(tmp);
		used = 0;
	}
	/* Rekey from output nobody saw, so the state cannot be wound back to what was handed out. */
	spin_irqsave_guard guard(&crng->lock);
	const u32 *s = (const u32 *)&tmp[used];
	for (int i = 0; i < 8; i++)
		crng->state[4 + i] ^= s[i];
}

void crng_backtrack_protect(u8 tmp[CHACHA_BLOCK_SIZE], int used)
{
	_crng_backtrack_protect(select_crng(), tmp, used);
}

void _get_random_bytes(void *buf, int nbytes)
{
	u8 tmp[CHACHA_BLOCK_SIZE] __aligned(4);
	u8 *p = (u8 *)buf;

	while (nbytes >= CHACHA_BLOCK_SIZE) {
		extract_crng(p);
		p += CHACHA_BLOCK_SIZE;
		nbytes -= CHACHA_BLOCK_SIZE;
	}
	if (nbytes > 0) {
		extract_crng(tmp);
		memcpy(p, tmp, nbytes);
		crng_backtrack_protect(tmp, nbytes);
	} else {
		crng_backtrack_protect(tmp, CHACHA_BLOCK_SIZE);
	}
	memzero_explicit(tmp, sizeof(tmp));
}

static bool print_once;

/* The first use before the generator is ready, reported once for the whole system. */
static void _warn_unseeded_randomness(const char *func_name, void *caller, void **previous)
{
	if (print_once || crng_ready() || caller == READ_ONCE(*previous))
		return;
	WRITE_ONCE(*previous, caller);
	print_once = true;
	if (__ratelimit(&unseeded_warning))
		printk_deferred(KERN_NOTICE "random: %s called from %pS with crng_init=%d\n", func_name,
				caller, READ_ONCE(crng_init));
}

void get_random_bytes(void *buf, int nbytes)
{
	static void *previous;

	_warn_unseeded_randomness("get_random_bytes", (void *)_RET_IP_, &previous);
	_get_random_bytes(buf, nbytes);
}

/* 64 bytes of generator output handed out a word at a time; guarded by batch_lock. */
struct batched_entropy {
	union {
		u64 entropy_u64[CHACHA_BLOCK_SIZE / sizeof(u64)];
		u32 entropy_u32[CHACHA_BLOCK_SIZE / sizeof(u32)];
	};
	unsigned int position;
	spinlock_t batch_lock;
};

static DEFINE_PER_CPU(struct batched_entropy, batched_entropy_u32);
static DEFINE_PER_CPU(struct batched_entropy, batched_entropy_u64);

u64 get_random_u64(void)
{
	static void *previous;
	unsigned long flags;

	_warn_unseeded_randomness("get_random_u64", (void *)_RET_IP_, &previous);
	local_irq_save(flags);
	struct batched_entropy *batch = this_cpu_ptr(&batched_entropy_u64);
	spin_lock(&batch->batch_lock);
	if (batch->position % ARRAY_SIZE(batch->entropy_u64) == 0) {
		extract_crng((u8 *)batch->entropy_u64);
		batch->position = 0;
	}
	u64 ret = batch->entropy_u64[batch->position++];
	spin_unlock_irqrestore(&batch->batch_lock, flags);
	return ret;
}

u32 get_random_u32(void)
{
	static void *previous;
	unsigned long flags;

	_warn_unseeded_randomness("get_random_u32", (void *)_RET_IP_, &previous);
	local_irq_save(flags);
	struct batched_entropy *batch = this_cpu_ptr(&batched_entropy_u32);
	spin_lock(&batch->batch_lock);
	if (batch->position % ARRAY_SIZE(batch->entropy_u32) == 0) {
		extract_crng((u8 *)batch->entropy_u32);
		batch->position = 0;
	}
	u32 ret = batch->entropy_u32[batch->position++];
	spin_unlock_irqrestore(&batch->batch_lock, flags);
	return ret;
}

/* Batches filled before a seeding level change are dropped: the next draw refills them. */
void invalidate_batched_entropy(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct batched_entropy *b32 = per_cpu_ptr(&batched_entropy_u32, cpu);
		struct batched_entropy *b64 = per_cpu_ptr(&batched_entropy_u64, cpu);
		unsigned long flags;

		spin_lock_irqsave(&b32->batch_lock, flags);
		b32->position = 0;
		spin_lock(&b64->batch_lock);
		b64->position = 0;
		spin_unlock(&b64->batch_lock);
		spin_unlock_irqrestore(&b32->batch_lock, flags);
	}
}

int get_random_bytes_arch(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;
	int left = nbytes;

	while (left > 0) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			break;
		int chunk = min(left, (int)sizeof(v));
		memcpy(p, &v, chunk);
		p += chunk;
		left -= chunk;
	}
	return nbytes > 0 ? nbytes - left : 0;
}

/* --- readiness ------------------------------------------------------------------------------ */

bool rng_is_initialized(void)
{
	return crng_ready();
}

static void entropy_timer(struct timer_list *t)
{
	credit_entropy_bits(&input_pool, 1);
}

/* Timer jitter against the cycle counter while a task waits: one bit credited per jiffy. */
void try_to_generate_entropy(void)
{
	struct {
		unsigned long now;
		struct timer_list timer;
	} stack;

	stack.now = random_get_entropy();
	if (stack.now == random_get_entropy())
		return; /* no usable cycle counter */

	timer_setup_on_stack(&stack.timer, entropy_timer, 0);
	while (!crng_ready()) {
		if (!timer_pending(&stack.timer))
			mod_timer(&stack.timer, jiffies + 1);
		mix_pool_bytes(&input_pool, &stack.now, sizeof(stack.now));
		schedule();
		stack.now = random_get_entropy();
	}
	del_timer_sync(&stack.timer);
	destroy_timer_on_stack(&stack.timer);
	mix_pool_bytes(&input_pool, &stack.now, sizeof(stack.now));
}

int wait_for_random_bytes(void)
{
	if (crng_ready())
		return 0;
	do {
		long ret = wait_event_interruptible_timeout(crng_init_wait, crng_ready(), HZ);
		if (ret)
			return ret > 0 ? 0 : (int)ret;
		try_to_generate_entropy();
	} while (!crng_ready());
	return 0;
}

/*
 * There are no loadable modules: every callback is built in (owner null), so no module
 * reference is taken and the "module going away" refusal cannot happen.
 */
int add_random_ready_callback(struct random_ready_callback *rdy)
{
	if (crng_ready())
		return -EALREADY;

	spin_irqsave_guard guard(&random_ready_list_lock);
	if (crng_ready())
		return -EALREADY;
	list_add(&rdy->list, &random_ready_list);
	return 0;
}

void del_random_ready_callback(struct random_ready_callback *rdy)
{
	spin_irqsave_guard guard(&random_ready_list_lock);
	if (!list_empty(&rdy->list))
		list_del_init(&rdy->list);
}

/* Runs each queued callback once, in list order, with interrupts off. */
void process_random_ready_list(void)
{
	struct random_ready_callback *rdy, *tmp;

	spin_irqsave_guard guard(&random_ready_list_lock);
	list_for_each_entry_safe(rdy, tmp, &random_ready_list, list) {
		list_del_init(&rdy->list);
		rdy->func(rdy);
	}
}

/* --- address randomisation ------------------------------------------------------------------ */

unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		unsigned long skip = PAGE_ALIGN(start) - start;
		/* A range that ends before the next page boundary holds no page. */
		range = range > skip ? range - skip : 0;
		start = PAGE_ALIGN(start);
	}
	if (start > ~0UL - range)
		range = ~0UL - start;

	unsigned long pages = range >> PAGE_SHIFT;
	if (!pages)
		return start;
	return start + ((get_random_u64() % pages) << PAGE_SHIFT);
}
