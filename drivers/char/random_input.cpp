/*
 * Entropy sources: device data (mixed, never credited), input-event and interrupt timing, and
 * hardware generators and boot-loader seeds (credited); the start-up stirring of both pools.
 * Before the generator has its first 64 bytes, interrupt and hardware data go to the fast load
 * of its key instead of the input pool.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bitops.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/timekeeping.h>
#include <asm/archrandom.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <generated/compile.h>
#include "random_internal.h"

struct timer_rand_state input_timer_state = { TIMER_RAND_START, 0, 0 };

DEFINE_PER_CPU(struct fast_pool, irq_randomness);

void add_device_randomness(const void *buf, unsigned int size)
{
	unsigned long time = random_get_entropy() ^ jiffies;

	if (!crng_ready() && size)
		crng_slow_load((const char *)buf, size);

	spin_irqsave_guard guard(&input_pool.lock);
	_mix_pool_bytes(&input_pool, buf, (int)size);
	_mix_pool_bytes(&input_pool, &time, sizeof(time));
}

/*
 * The credit of an event at `now` (jiffies), judged on the first, second and third differences
 * of the event times: regular events earn nothing, and none earns more than 11 bits.
 */
int timer_delta_bits(struct timer_rand_state *state, u64 now)
{
	s64 delta = (s64)(now - state->last_time);
	state->last_time = now;
	s64 delta2 = delta - state->last_delta;
	state->last_delta = delta;
	s64 delta3 = delta2 - state->last_delta2;
	state->last_delta2 = delta2;

	delta = abs(delta);
	delta2 = abs(delta2);
	delta3 = abs(delta3);
	if (delta > delta2)
		delta = delta2;
	if (delta > delta3)
		delta = delta3;
	return min(fls((u32)(delta >> 1)), 11);
}

void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	struct {
		long jiffies;
		unsigned int cycles;
		unsigned int num;
	} sample;

	sample.jiffies = (long)jiffies;
	sample.cycles = (unsigned int)random_get_entropy();
	sample.num = num;
	mix_pool_bytes(&input_pool, &sample, sizeof(sample));
	credit_entropy_bits(&input_pool, timer_delta_bits(state, (u64)sample.jiffies));
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	/* Auto-repeat and the like: the same small value again tells nothing. */
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

/* Without a cycle counter: the next 32-bit word of the interrupted registers. */
static u32 get_reg(struct fast_pool *f, struct pt_regs *regs)
{
	if (!regs)
		return 0;
	unsigned int idx = READ_ONCE(f->reg_idx);
	if (idx >= sizeof(struct pt_regs) / sizeof(u32))
		idx = 0;
	u32 v = ((const u32 *)regs)[idx++];
	WRITE_ONCE(f->reg_idx, (unsigned short)idx);
	return v;
}

void add_interrupt_randomness(int irq, int irq_flags)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	struct pt_regs *regs = get_irq_regs();
	unsigned long now = jiffies;
	u64 cycles = random_get_entropy();

	if (cycles == 0)
		cycles = get_reg(fast_pool, regs);
	fast_pool->pool[0] ^= (u32)cycles ^ (u32)(now >> 32) ^ (u32)irq;
	fast_pool->pool[1] ^= (u32)now ^ (u32)(cycles >> 32);
	u64 ip = regs ? regs->ip : _RET_IP_;
	fast_pool->pool[2] ^= (u32)ip;
	fast_pool->pool[3] ^= (u32)(ip >> 32);
	fast_mix(fast_pool);

	if (READ_ONCE(crng_init) == 0) {
		if (fast_pool->count >= 64 &&
		    crng_fast_load((const char *)fast_pool->pool, sizeof(fast_pool->pool)) > 0) {
			fast_pool->count = 0;
			fast_pool->last = now;
		}
		return;
	}

	if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ))
		return;

	/* Interrupts are off already; a busy pool is tried again at the next interrupt. */
	if (!spin_trylock(&input_pool.lock))
		return;
	fast_pool->last = now;
	__mix_pool_bytes(&input_pool, &fast_pool->pool, sizeof(fast_pool->pool));

	int credit = 1;
	unsigned long seed;
	if (arch_get_random_seed_long(&seed)) {
		__mix_pool_bytes(&input_pool, &seed, sizeof(seed));
		credit = 2;
	}
	spin_unlock(&input_pool.lock);

	fast_pool->count = 0;
	credit_entropy_bits(&input_pool, credit);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
	if (READ_ONCE(crng_init) == 0) {
		size_t used = (size_t)crng_fast_load(buffer, count);
		count -= used;
		buffer += used;
		if (!count || READ_ONCE(crng_init) == 0)
			return;
	}

	/* Feed only when the pool wants more (a signal or a stop request also ends the wait). */
	(void)wait_event_interruptible(random_write_wait,
				       !system_wq || kthread_should_stop() ||
				       entropy_bits(&input_pool) <= random_write_wakeup_bits);
	mix_pool_bytes(&input_pool, buffer, (int)count);
	credit_entropy_bits(&input_pool, (int)entropy);
}

void add_bootloader_randomness(const void *buf, unsigned int size)
{
	add_hwgenerator_randomness((const char *)buf, size, (size_t)size * 8);
}

/* --- start-up ------------------------------------------------------------------------------- */

/* The system's identity record: six 65-character fields, as the UTS name lays them out. */
struct system_identity {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(struct system_identity) == 390);

static const struct system_identity boot_identity = {
	"Quarn", "(none)", QUARN_RELEASE, "#" QUARN_VERSION_NUMBER " SMP " QUARN_BUILD_DATE, "x86_64",
	"(none)",
};

void init_std_data(struct entropy_store *r)
{
	s64 now = ktime_get_real_ns();

	r->last_pulled = jiffies;
	mix_pool_bytes(r, &now, sizeof(now));
	for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(unsigned long)) {
		unsigned long rv;
		if (!arch_get_random_seed_long(&rv) && !arch_get_random_long(&rv))
			rv = random_get_entropy();
		mix_pool_bytes(r, &rv, sizeof(rv));
	}
	mix_pool_bytes(r, &boot_identity, sizeof(boot_identity));
}

int __init rand_initialize(void)
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	if (crng_need_final_init && !crng_ready() && system_wq)
		crng_finalize_init(&primary_crng);
	crng_initialize(&primary_crng);
	crng_global_init_time = jiffies;
	if (ratelimit_disable) {
		urandom_warning.interval = 0;
		unseeded_warning.interval = 0;
	}
	return 0;
}
