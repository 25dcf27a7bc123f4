/*
 * The kernel random-number generator: entropy sources feed the input pool, and every consumer
 * draws from the ChaCha20 generator seeded from it. None of these calls blocks except
 * wait_for_random_bytes and add_hwgenerator_randomness; output before the generator is seeded
 * is produced anyway and the first such use is reported once.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/prandom.h>

struct module;
struct file_operations;

/* Called once when the generator is first fully seeded, with interrupts off (must not sleep). */
struct random_ready_callback {
	struct list_head list;
	void (*func)(struct random_ready_callback *rdy);
	struct module *owner; /* null for built-in code */
};

/* --- entropy sources ------------------------------------------------------------------------ */

/* Device-specific data (serial numbers, addresses, the command line): mixed, never credited. */
void add_device_randomness(const void *buf, unsigned int size);
/* An input event's timing; repeats of the same small value are ignored. */
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
/* Every handled interrupt, from hard-interrupt context; irq_flags is not used. */
void add_interrupt_randomness(int irq, int irq_flags);
/* A hardware generator's output credited with entropy bits; may sleep until the pool wants it. */
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);
/* A boot loader's seed: every bit is credited. */
void add_bootloader_randomness(const void *buf, unsigned int size);
/* Start-up: stirs both pools and seeds the generator; called once by start_kernel. */
int rand_initialize(void);

/* --- output --------------------------------------------------------------------------------- */

void get_random_bytes(void *buf, int nbytes);
u32 get_random_u32(void);
u64 get_random_u64(void);
/* Bytes straight from RDRAND, 8 at a time; stops at the first failure (0 without RDRAND). */
int get_random_bytes_arch(void *buf, int nbytes);
/* 0 once the generator is seeded, or -ERESTARTSYS when a signal ends the wait. */
int wait_for_random_bytes(void);
bool rng_is_initialized(void);
/* 0 when queued; -EALREADY when the generator is already seeded (rdy is then not queued). */
int add_random_ready_callback(struct random_ready_callback *rdy);
void del_random_ready_callback(struct random_ready_callback *rdy);
/* A random page-aligned address in [page-aligned start, start + range), or start if none fits. */
unsigned long randomize_page(unsigned long start, unsigned long range);

/* --- the device files ---------------------------------------------------------------------- */

/* /dev/random (1:8): reads from the blocking pool, at most 512 bytes a call. */
extern const struct file_operations random_fops;
/* /dev/urandom (1:9): reads from the generator, never blocking. */
extern const struct file_operations urandom_fops;

/* --- the getrandom system call -------------------------------------------------------------- */

static constexpr unsigned int GRND_NONBLOCK = 0x0001;
static constexpr unsigned int GRND_RANDOM = 0x0002;

/* --- the rows of /proc/sys/kernel/random, which the random driver registers ------------------ */

enum random_sysctl_kind {
	RANDOM_SYSCTL_INT,     /* the int at data, writes checked against min and max when set */
	RANDOM_SYSCTL_ENTROPY, /* random_sysctl_entropy_avail() */
	RANDOM_SYSCTL_BOOT_ID, /* random_sysctl_uuid_text(): fixed for the boot */
	RANDOM_SYSCTL_UUID,    /* random_sysctl_uuid_text(): new on every read */
};

struct random_sysctl {
	const char *procname; /* null ends the table */
	enum random_sysctl_kind kind;
	u16 mode;
	int *data;
	const int *min, *max;
};

extern const struct random_sysctl random_table[];

/* The input pool's entropy in bits. */
int random_sysctl_entropy_avail(void);
/* The row's UUID as 36 characters of lower-case hexadecimal in groups of 8-4-4-4-12. */
void random_sysctl_uuid_text(const struct random_sysctl *row, char buf[64]);
/* 0, -EINVAL for a value outside the row's range, -EPERM for a row that takes no writes. */
int random_sysctl_write_int(const struct random_sysctl *row, int value);
