/* Numbers of other areas that exec needs before their owners publish them. */
#pragma once

/* Personality flags exec and the ELF loader read and clear. */
#ifndef READ_IMPLIES_EXEC
#define ADDR_NO_RANDOMIZE	0x0040000
#define MMAP_PAGE_ZERO		0x0100000
#define ADDR_COMPAT_LAYOUT	0x0200000
#define READ_IMPLIES_EXEC	0x0400000
#define ADDR_LIMIT_3GB		0x8000000
#endif

/* Loading a module on request; the format search asks for "binfmt-XXXX" once. */
int request_module(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The second hardware-capability word (AT_HWCAP2). */
extern unsigned long elf_hwcap2;

struct task_struct;
struct mm_struct;

/* Processes: the no-new-privileges bit of the task's atomic flags. */
bool task_no_new_privs(struct task_struct *p);
/* Processes: hand the address space's owner to another user when the owner leaves it. */
void mm_update_next_owner(struct mm_struct *mm);
/* Virtual memory: forget the task's cached area lookups. */
void vmacache_flush(struct task_struct *tsk);
/* Virtual memory: the random mmap offset of a randomising task, in bytes. */
unsigned long arch_mmap_rnd(void);
/* Performance events: the comm change, the exec, the loss of dumpability. */
void perf_event_comm(struct task_struct *tsk, bool exec);
void perf_event_exec(void);
void perf_event_exit_task(struct task_struct *child);

/* Name lookup: an empty name is allowed and names the directory descriptor itself. */
#ifndef LOOKUP_EMPTY
#define LOOKUP_EMPTY 0x4000
#endif
