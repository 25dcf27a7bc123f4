/*
 * Futexes: wait queues keyed by a user word. A private futex is keyed by (address space,
 * address); a shared one by (inode or page, offset). The exit and exec paths release a task's
 * robust list and priority-inheritance states here.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/futex.h>

struct task_struct;
struct inode;
struct mm_struct;

/* Bits of key.both.offset: the word's offset in its page, plus these type bits. */
#define FUT_OFF_INODE 1 /* shared file-backed: key.shared */
#define FUT_OFF_MMSHARED 2 /* shared anonymous: key.private with the mm as identity */

union futex_key {
	struct {
		u64 i_seq;
		unsigned long pgoff;
		unsigned int offset;
	} shared;
	struct {
		union {
			struct mm_struct *mm;
			u64 __tmp;
		};
		unsigned long address;
		unsigned int offset;
	} private_;
	struct {
		u64 ptr;
		unsigned long word;
		unsigned int offset;
	} both;
};
#define FUTEX_KEY_INIT ((union futex_key){ .both = { 0ULL, 0UL, 0U } })

enum futex_access { FUTEX_READ, FUTEX_WRITE };

/* futex_state */
#define FUTEX_STATE_OK      0
#define FUTEX_STATE_EXITING 1
#define FUTEX_STATE_DEAD    2

long do_futex(user_ptr<u32> uaddr, int op, u32 val, ktime_t *timeout, user_ptr<u32> uaddr2, u32 val2,
	      u32 val3);
[[nodiscard]] int get_futex_key(user_ptr<u32> uaddr, bool fshared, union futex_key *key, enum futex_access rw);
bool futex_key_match(const union futex_key *a, const union futex_key *b);
unsigned int futex_hash_index(const union futex_key *key);

void futex_init_task(struct task_struct *tsk);
void futex_exit_recursive(struct task_struct *tsk);
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
/* Marks the futex word of a dying owner: OWNER_DIED, and wakes one waiter. 0 or -EFAULT. */
int handle_futex_death(user_ptr<u32> uaddr, struct task_struct *curr, bool pi, bool pending_op);
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
