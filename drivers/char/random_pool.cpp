/*
 * The entropy pools: the input pool every source mixes into, and the blocking pool refilled
 * from it for blocking reads. Mixing is a twisted feedback shift register over the pool words;
 * output hashes the whole pool with SHA-1, feeds the hash back and folds it to 10 bytes.
 * Entropy is counted in eighths of a bit and credited asymptotically towards the capacity.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/string.h>
#include <quarn/cryptohash.h>
#include <quarn/signal_types.h>
#include <asm/archrandom.h>
#include "random_internal.h"

const struct poolinfo poolinfo_table[2] = {
	/* poolbitshift, poolwords, poolbytes, poolfracbits, taps */
	{ 12, INPUT_POOL_WORDS, INPUT_POOL_WORDS * 4, INPUT_POOL_WORDS * 32 << ENTROPY_SHIFT,
	  104, 76, 51, 25, 1 },
	{ 10, OUTPUT_POOL_WORDS, OUTPUT_POOL_WORDS * 4, OUTPUT_POOL_WORDS * 32 << ENTROPY_SHIFT,
	  26, 19, 14, 7, 1 },
};

/* Entry i is the reflected CRC-32 (polynomial 0xedb88320) table entry of byte i * 32. */
static constexpr u32 crc32_reflected_entry(u32 byte)
{
	u32 c = byte;
	for (int k = 0; k < 8; k++)
		c = (c & 1) ? (c >> 1) ^ 0xedb88320 : c >> 1;
	return c;
}

constexpr u32 twist_table[8] = {
	crc32_reflected_entry(0 * 32), crc32_reflected_entry(1 * 32), crc32_reflected_entry(2 * 32),
	crc32_reflected_entry(3 * 32), crc32_reflected_entry(4 * 32), crc32_reflected_entry(5 * 32),
	crc32_reflected_entry(6 * 32), crc32_reflected_entry(7 * 32),
};
static_assert(twist_table[0] == 0 && twist_table[4] == 0xedb88320);

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];

struct entropy_store input_pool = {
	.poolinfo = &poolinfo_table[0],
	.pool = input_pool_data,
	.name = "input",
	.pull = nullptr,
	.push_work = {},
	.last_pulled = 0,
	.lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
};

struct entropy_store blocking_pool = {
	.poolinfo = &poolinfo_table[1],
	.pool = blocking_pool_data,
	.name = "blocking",
	.pull = &input_pool,
	.push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
	.last_pulled = 0,
	.lock = __SPIN_LOCK_UNLOCKED(blocking_pool.lock),
};

/* Readers wake (and the blocking pool counts as readable) at this many bits in the input pool. */
int random_read_wakeup_bits = 64;
/* Writers wake (and the device counts as writable) below this many bits in the input pool. */
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
struct fasync_struct *fasync;

/* --- mixing --------------------------------------------------------------------------------- */

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	const s8 *bytes = (const s8 *)in;
	const struct poolinfo *pi = r->poolinfo;
	const unsigned int mask = pi->poolwords - 1;
	unsigned int i = r->add_ptr;
	unsigned int rot = r->input_rotate;
	u32 *pool = r->pool;

	while (nbytes-- > 0) {
		/* Sign-extended on purpose: 0xff feeds 0xffffffff. */
		u32 w = rol32((u32)(s32)*bytes++, rot);

		i = (i - 1) & mask;
		w ^= pool[i];
		w ^= pool[(i + pi->tap1) & mask];
		w ^= pool[(i + pi->tap2) & mask];
		w ^= pool[(i + pi->tap3) & mask];
		w ^= pool[(i + pi->tap4) & mask];
		w ^= pool[(i + pi->tap5) & mask];
		pool[i] = (w >> 3) ^ twist_table[w & 7];
		/* A wider step at the wrap keeps successive passes from lining up. */
		rot = (rot + (i ? 7 : 14)) & 31;
	}
	r->input_rotate = (unsigned short)rot;
	r->add_ptr = (unsigned short)i;
}

void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	_mix_pool_bytes(r, in, nbytes);
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	spin_irqsave_guard guard(&r->lock);
	_mix_pool_bytes(r, in, nbytes);
}

void fast_mix(struct fast_pool *f)
{
	u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];

	for (int round = 0; round < 2; round++) {
		a += b; c += d;
		b = rol32(b, 6); d = rol32(d, 27);
		d ^= a; b ^= c;

		a += b; c += d;
		b = rol32(b, 16); d = rol32(d, 14);
		d ^= a; b ^= c;
	}
	f->pool[0] = a;
	f->pool[1] = b;
	f->pool[2] = c;
	f->pool[3] = d;
	f->count++;
}

/* --- accounting ----------------------------------------------------------------------------- */

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
	const int pool_size = r->poolinfo->poolfracbits;
	const int nfrac = nbits << ENTROPY_SHIFT;
	bool now_initialized;
	int orig, entropy_count;

	if (!nbits)
		return;
retry:
	entropy_count = orig = READ_ONCE(r->entropy_count);
	if (nfrac < 0) {
		entropy_count += nfrac;
	} else {
		/*
		 * Each step adds 3/4 of the credit scaled by the pool's free fraction, at most half
		 * the pool's capacity at a time, so the count approaches the capacity but never
		 * jumps past it.
		 */
		const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
		int pnfrac = nfrac;
		do {
			unsigned int anfrac = (unsigned int)min(pnfrac, pool_size / 2);
			unsigned int add = ((unsigned int)(pool_size - entropy_count) * anfrac * 3) >> s;
			entropy_count += (int)add;
			pnfrac -= (int)anfrac;
		} while (entropy_count < pool_size - 2 && pnfrac);
	}

	if (entropy_count < 0) {
		pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
		WARN_ON(1);
		entropy_count = 0;
	} else if (entropy_count > pool_size) {
		entropy_count = pool_size;
	}

	/* The blocking pool (the one refilled from another) is initialised past 128 whole bits. */
	now_initialized = r->pull && !r->initialized && entropy_count >> ENTROPY_SHIFT > 128;

	if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
		goto retry;

	if (now_initialized) {
		r->initialized = 1;
		wake_up_interruptible(&random_read_wait);
		kill_fasync(&fasync, SIGIO, POLL_IN);
	}

	if (r != &input_pool)
		return;

	int bits = entropy_count >> ENTROPY_SHIFT;
	if (!crng_ready()) {
		if (bits < 128)
			return;
		crng_reseed(&primary_crng, r);
		bits = entropy_bits(r);
	}

	if (bits >= random_read_wakeup_bits) {
		if (!blocking_pool.initialized) {
			schedule_work(&blocking_pool.push_work);
			return;
		}
		if (wq_has_sleeper(&random_read_wait)) {
			wake_up_interruptible(&random_read_wait);
			kill_fasync(&fasync, SIGIO, POLL_IN);
		}
	}

	/* Keep the blocking pool topped up while the input pool is more than three quarters full. */
	if (!work_pending(&blocking_pool.push_work) && entropy_bits(&input_pool) > 6 * 512 &&
	    entropy_bits(&blocking_pool) <= 6 * 128)
		schedule_work(&blocking_pool.push_work);
}

size_t account(struct entropy_store *r, size_t nbytes, int min)
{
	int orig, entropy_count;
	size_t ibytes;

	BUG_ON(READ_ONCE(r->entropy_count) > r->poolinfo->poolfracbits);
retry:
	entropy_count = orig = READ_ONCE(r->entropy_count);
	int have_bytes = max(entropy_count >> (ENTROPY_SHIFT + 3), 0);
	ibytes = nbytes < (size_t)have_bytes ? nbytes : (size_t)have_bytes;
	if (ibytes < (size_t)min)
		ibytes = 0;

	if (entropy_count < 0) {
		pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
		WARN_ON(1);
		entropy_count = 0;
	} else if ((size_t)entropy_count > ibytes << (ENTROPY_SHIFT + 3)) {
		entropy_count -= (int)(ibytes << (ENTROPY_SHIFT + 3));
	} else {
		entropy_count = 0;
	}

	if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
		goto retry;

	if (ibytes && entropy_bits(r) < random_write_wakeup_bits) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&fasync, SIGIO, POLL_OUT);
	}
	return ibytes;
}

/* --- extraction ----------------------------------------------------------------------------- */

void extract_buf(struct entropy_store *r, u8 *out)
{
	union {
		u32 w[SHA_DIGEST_WORDS];
		unsigned long l[3];
	} hash;
	u32 workspace[SHA_WORKSPACE_WORDS];

	sha_init(hash.w);
	/* Start from hardware randomness when there is some: a pool state alone is then not enough. */
	for (int i = 0; i < 3; i++) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			break;
		hash.l[i] = v;
	}

	{
		spin_irqsave_guard guard(&r->lock);
		for (int i = 0; i < r->poolinfo->poolwords; i += 16)
			sha_transform(hash.w, (const u8 *)(r->pool + i), workspace);
		/* Feed the hash back so the pool never repeats and past output cannot be recomputed. */
		__mix_pool_bytes(r, hash.w, sizeof(hash.w));
	}
	memzero_explicit(workspace, sizeof(workspace));

	hash.w[0] ^= hash.w[3];
	hash.w[1] ^= hash.w[4];
	hash.w[2] ^= rol32(hash.w[2], 16);
	memcpy(out, hash.w, EXTRACT_SIZE);
	memzero_explicit(&hash, sizeof(hash));
}

ssize_t _extract_entropy(struct entropy_store *r, void *buf, size_t nbytes)
{
	u8 *p = (u8 *)buf;
	u8 tmp[EXTRACT_SIZE];
	size_t left = nbytes;

	while (left) {
		extract_buf(r, tmp);
		size_t i = min(left, sizeof(tmp));
		memcpy(p, tmp, i);
		p += i;
		left -= i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return (ssize_t)nbytes;
}

ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min)
{
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min);
	return _extract_entropy(r, buf, nbytes);
}

/* --- the transfer into the blocking pool ---------------------------------------------------- */

void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	int count = READ_ONCE(r->entropy_count);

	if (!r->pull || (count >= 0 && (size_t)count >= nbytes << (ENTROPY_SHIFT + 3)) ||
	    count > r->poolinfo->poolfracbits)
		return;
	_xfer_secondary_pool(r, nbytes);
}

void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	const int min_bytes = random_read_wakeup_bits / 8;
	size_t bytes = max(nbytes, (size_t)min_bytes);

	bytes = min(bytes, sizeof(tmp));
	ssize_t got = extract_entropy(r->pull, tmp, bytes, min_bytes);
	mix_pool_bytes(r, tmp, (int)got);
	credit_entropy_bits(r, (int)got * 8);
	memzero_explicit(tmp, sizeof(tmp));
}

void push_to_pool(struct work_struct *work)
{
	struct entropy_store *r = container_of(work, struct entropy_store, push_work);

	_xfer_secondary_pool(r, random_read_wakeup_bits / 8);
}
