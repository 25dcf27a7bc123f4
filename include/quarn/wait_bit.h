/*
 * Bit and variable waits: waiters for a bit of a word to clear (or a variable to change) share
 * a fixed table of wait-queue heads chosen by hashing the address; each entry carries its key.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/bitops.h>

struct wait_bit_key {
	void *flags;    /* address of the word, or of the variable */
	int bit_nr;     /* the bit, or -1 for a variable wait */
	unsigned long timeout; /* absolute jiffies for timed waits, else 0 */
};

struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

#define WAIT_ATOMIC_T_BIT_NR -1
#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { (word), (bit), 0 }

typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
void wake_up_bit(void *word, int bit);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
struct wait_queue_head *bit_waitqueue(void *word, int bit);
void wait_bit_init(void);

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

#define DEFINE_WAIT_BIT(name, word, bit)                                                      \
	struct wait_bit_queue_entry name = {                                                  \
		{ (word), (bit), 0 },                                                         \
		{ 0, current, wake_bit_function, LIST_HEAD_INIT((name).wq_entry.entry) },     \
	}

int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);

/* Wait for the bit to clear; 0, or the action's error (-EINTR for an interrupted sleep). */
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
	cond_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode)
{
	cond_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode, unsigned long timeout)
{
	cond_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

static inline int wait_on_bit_action(unsigned long *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	cond_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}

/* Wait for the bit to clear and set it: 0 once the caller owns the bit. */
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
	cond_resched();
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned mode)
{
	cond_resched();
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_lock_action(unsigned long *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	cond_resched();
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}

/* --- variable waits ----------------------------------------------------------------------------- */
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
void wake_up_var(void *var);
struct wait_queue_head *__var_waitqueue(void *p);

#define ___wait_var_event(var, condition, state, exclusive, ret, cmd)          \
	({                                                                     \
		__label__ __out;                                               \
		struct wait_queue_head *__wq_head = __var_waitqueue(var);      \
		struct wait_bit_queue_entry __wbq_entry;                       \
		long __ret = ret;                                              \
		init_wait_var_entry(&__wbq_entry, var, exclusive ? WAITQ_EXCLUSIVE : 0); \
		for (;;) {                                                     \
			long __int = prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry, state); \
			if (condition)                                         \
				break;                                         \
			if (___wait_is_interruptible(state) && __int) {        \
				__ret = __int;                                 \
				goto __out;                                    \
			}                                                      \
			cmd;                                                   \
		}                                                              \
		finish_wait(__wq_head, &__wbq_entry.wq_entry);                 \
	__out:                                                                 \
		__ret;                                                         \
	})

#define wait_var_event(var, condition)                                                               \
	do {                                                                                         \
		cond_resched();                                                                      \
		if (condition)                                                                       \
			break;                                                                       \
		(void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());     \
	} while (0)

#define wait_var_event_killable(var, condition)                                                \
	({                                                                                     \
		int __ret = 0;                                                                 \
		cond_resched();                                                                \
		if (!(condition))                                                              \
			__ret = ___wait_var_event(var, condition, TASK_KILLABLE, 0, 0, schedule()); \
		__ret;                                                                         \
	})

#define wait_var_event_timeout(var, condition, timeout)                                             \
	({                                                                                          \
		long __ret = timeout;                                                               \
		cond_resched();                                                                     \
		if (!___wait_cond_timeout(condition))                                               \
			__ret = ___wait_var_event(var, ___wait_cond_timeout(condition),             \
						  TASK_UNINTERRUPTIBLE, 0, timeout,                 \
						  __ret = schedule_timeout(__ret));                 \
		__ret;                                                                              \
	})

/* Clear a bit and wake its waiters, with the barrier the unlocked emptiness test needs. */
static inline void clear_and_wake_up_bit(int bit, void *word)
{
	clear_bit(bit, (unsigned long *)word);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(word, bit);
}
