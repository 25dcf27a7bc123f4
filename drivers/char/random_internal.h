/*
 * Shared state of the random-number generator (random_pool.cpp: pools, mixing, accounting;
 * random_input.cpp: entropy sources; random.cpp: the ChaCha20 generator and kernel interfaces;
 * random_user.cpp: the device files, getrandom and /proc/sys/kernel/random).
 *
 * Locks: each pool's `lock` guards its words, add_ptr and input_rotate; each generator's `lock`
 * its state and init_time; both are taken with interrupts disabled and never nested, except
 * that extract_buf mixes its hash back while holding the pool lock it hashed under. Entropy
 * counts change only by compare-and-swap. The interrupt path and the early loads only try-lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>
#include <quarn/wait.h>
#include <quarn/ratelimit.h>
#include <quarn/percpu.h>
#include <quarn/random.h>
#include <quarn/chacha.h>
#include <quarn/uaccess.h>
#include <quarn/fs.h>
#include <asm/processor.h>

/* --- pools --------------------------------------------------------------------------------- */

/* Entropy is counted in eighths of a bit inside the pools. */
static constexpr int ENTROPY_SHIFT = 3;

static constexpr int INPUT_POOL_WORDS = 128;
static constexpr int OUTPUT_POOL_WORDS = 32;
static constexpr int EXTRACT_SIZE = 10;

struct poolinfo {
	int poolbitshift, poolwords, poolbytes, poolfracbits;
	int tap1, tap2, tap3, tap4, tap5;
};

extern const struct poolinfo poolinfo_table[2];
extern const u32 twist_table[8];

struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool;
	const char *name;
	struct entropy_store *pull; /* the pool this one refills from */
	struct work_struct push_work;
	unsigned long last_pulled;

	spinlock_t lock;
	unsigned short add_ptr;      /* guarded by lock */
	unsigned short input_rotate; /* guarded by lock */
	int entropy_count;           /* changed by compare-and-swap */
	unsigned int initialized : 1;
	unsigned int last_data_init : 1;
	u8 last_data[EXTRACT_SIZE];
};

extern struct entropy_store input_pool;
extern struct entropy_store blocking_pool;

extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern struct wait_queue_head random_read_wait;
extern struct wait_queue_head random_write_wait;
/* Subscribers of the device files' SIGIO: POLL_IN when readable, POLL_OUT when writable. */
extern struct fasync_struct *fasync;

/* The per-CPU interrupt pool (irq_randomness). */
struct fast_pool {
	u32 pool[4];
	unsigned long last;
	unsigned short reg_idx;
	unsigned char count;
};

/* Caller holds r->lock or owns the pool. */
void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
DECLARE_PER_CPU(struct fast_pool, irq_randomness);

void fast_mix(struct fast_pool *f);
void credit_entropy_bits(struct entropy_store *r, int nbits);
size_t account(struct entropy_store *r, size_t nbytes, int min);
void extract_buf(struct entropy_store *r, u8 *out);
ssize_t _extract_entropy(struct entropy_store *r, void *buf, size_t nbytes);
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min);
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void push_to_pool(struct work_struct *work);

static inline int entropy_bits(const struct entropy_store *r)
{
	return READ_ONCE(r->entropy_count) >> ENTROPY_SHIFT;
}

/* The cycle counter the timing sources and the fallbacks read. */
static inline u64 random_get_entropy(void)
{
	return rdtsc();
}

/* --- sources ------------------------------------------------------------------------------- */

struct timer_rand_state {
	u64 last_time;
	s64 last_delta, last_delta2;
};

/* Both timing histories start where jiffies does, 300 seconds before its 32-bit wrap. */
static constexpr u64 TIMER_RAND_START = (1ULL << 32) - 75000;

extern struct timer_rand_state input_timer_state;

void add_timer_randomness(struct timer_rand_state *state, unsigned int num);
int timer_delta_bits(struct timer_rand_state *state, u64 now);
void init_std_data(struct entropy_store *r);

/* --- the ChaCha20 generator ---------------------------------------------------------------- */

/* Reseed interval: 300 seconds at 250 ticks per second. */
static constexpr unsigned long CRNG_RESEED_INTERVAL = 300 * 250;
static constexpr int CRNG_INIT_CNT_THRESH = 2 * 32;

struct crng_state {
	u32 state[16];
	unsigned long init_time; /* guarded by lock */
	spinlock_t lock;
};

extern struct crng_state primary_crng;
extern struct crng_state **crng_node_pool;
extern int crng_init;
extern int crng_init_cnt;
extern unsigned long crng_global_init_time;
extern bool crng_need_final_init;
extern struct wait_queue_head crng_init_wait;
extern bool trust_cpu;
extern int ratelimit_disable;
extern struct ratelimit_state unseeded_warning;
extern struct ratelimit_state urandom_warning;

static inline bool crng_ready(void)
{
	return READ_ONCE(crng_init) > 1;
}

void crng_initialize(struct crng_state *crng);
int crng_fast_load(const char *cp, size_t len);
void crng_slow_load(const char *cp, size_t len);
void crng_reseed(struct crng_state *crng, struct entropy_store *r);
void crng_finalize_init(struct crng_state *crng);
void _extract_crng(struct crng_state *crng, u8 out[CHACHA_BLOCK_SIZE]);
void extract_crng(u8 out[CHACHA_BLOCK_SIZE]);
void _crng_backtrack_protect(struct crng_state *crng, u8 tmp[CHACHA_BLOCK_SIZE], int used);
void crng_backtrack_protect(u8 tmp[CHACHA_BLOCK_SIZE], int used);
void _get_random_bytes(void *buf, int nbytes);
void invalidate_batched_entropy(void);
void process_random_ready_list(void);
void try_to_generate_entropy(void);

struct file;
struct poll_table_struct;

/* --- user interfaces ----------------------------------------------------------------------- */

extern int maxwarn;
ssize_t _random_read(int nonblock, user_ptr<char> buf, size_t nbytes);
/* The generator read of /dev/urandom and getrandom; file is not used and may be null. */
ssize_t urandom_read(struct file *file, user_ptr<char> buf, size_t nbytes, loff_t *ppos);
int write_pool(user_ptr<const char> buffer, size_t count);
ssize_t random_read(struct file *file, user_ptr<char> buf, size_t nbytes, loff_t *ppos);
ssize_t random_write(struct file *file, user_ptr<const char> buffer, size_t count, loff_t *ppos);
__poll_t random_poll(struct file *file, struct poll_table_struct *wait);
long random_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int random_fasync(int fd, struct file *file, int on);
struct ctl_table;
int proc_do_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* getrandom(2) on a user buffer: bytes written or a negative error. */
long do_getrandom(user_ptr<char> buf, size_t count, unsigned int flags);
