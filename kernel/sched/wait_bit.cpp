/*
 * Bit and variable waits on a shared, hashed table of 256 wait-queue heads. Entries carry their
 * (address, bit) key so that wake-ups for other keys on the same head pass them by.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/wait_bit.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>

#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)
#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

static struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

static inline unsigned int hash_64_bits(u64 val)
{
	return (unsigned int)((val * GOLDEN_RATIO_64) >> (64 - WAIT_TABLE_BITS));
}

struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	u64 val = ((u64)(uintptr_t)word << 6) | (u64)(s64)bit;
	return &bit_wait_table[hash_64_bits(val)];
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_64_bits((u64)(uintptr_t)p)];
}

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, (unsigned long *)key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

static void init_bit_entry(struct wait_bit_queue_entry *e, void *word, int bit)
{
	e->key.flags = word;
	e->key.bit_nr = bit;
	e->key.timeout = 0;
	e->wq_entry.flags = 0;
	e->wq_entry.private_ = current;
	e->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&e->wq_entry.entry);
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	struct wait_bit_queue_entry wq_entry;
	init_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
				    unsigned long timeout)
{
	struct wait_bit_queue_entry wq_entry;
	init_bit_entry(&wq_entry, word, bit);
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned mode)
{
	int ret = 0;
	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
			ret = action(&wbq_entry->key, (int)mode);
			/* A failed action gives up its place at once so the wake-up passes on. */
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		} else if (ret) {
			return ret;
		}
	}
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	struct wait_bit_queue_entry wq_entry;
	init_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
	struct wait_bit_key key = { word, bit, 0 };
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	memset(wbq_entry, 0, sizeof(*wbq_entry));
	wbq_entry->key.flags = var;
	wbq_entry->key.bit_nr = -1;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void wake_up_var(void *var)
{
	__wake_up_bit(__var_waitqueue(var), var, -1);
}

/* The sleep ends a wait early only for a signal that would end a sleep of this mode. */
static int bit_wait_signal_result(int mode)
{
	return signal_pending_state(mode, current) ? -EINTR : 0;
}

int bit_wait(struct wait_bit_key *word, int mode)
{
	schedule();
	return bit_wait_signal_result(mode);
}

int bit_wait_io(struct wait_bit_key *word, int mode)
{
	io_schedule();
	return bit_wait_signal_result(mode);
}

int bit_wait_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout((long)(word->timeout - now));
	return bit_wait_signal_result(mode);
}

int bit_wait_io_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	io_schedule_timeout((long)(word->timeout - now));
	return bit_wait_signal_result(mode);
}

void __init wait_bit_init(void)
{
	for (int i = 0; i < WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(&bit_wait_table[i]);
}
