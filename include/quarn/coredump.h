/*
 * Core dumps: the parameters of one dump, the growing core-name buffer, the dump-writing
 * helpers the formats use, and the entry the dying thread calls.
 */
#pragma once
#include <quarn/types.h>
#include <stdarg.h>
#include <quarn/atomic.h>
#include <quarn/completion.h>

struct file;
struct pt_regs;
struct kernel_siginfo;
struct task_struct;
struct subprocess_info;
struct cred;

/* The threads of a dumping group, parked in exit_mm until the dump is written. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;		/* threads still to park */
	struct core_thread dumper;	/* the dumping thread; .next lists the parked ones */
	struct completion startup;	/* the last one parked */
};

struct mm_struct;
/* exit_mm, with the address space's mmap_sem held for reading: park while a dump is written. */
void coredump_park_thread(struct mm_struct *mm);

/* One dump. */
struct coredump_params {
	const struct kernel_siginfo *siginfo;	/* the killing signal */
	struct pt_regs *regs;			/* the dying thread's user registers */
	struct file *file;			/* the core file or the pipe's write end */
	unsigned long limit;			/* RLIMIT_CORE; unlimited for pipes */
	unsigned long mm_flags;			/* the address-space flags at the start */
	loff_t written;				/* bytes written */
	loff_t pos;				/* position, skipped bytes included */
	struct core_state *core_state;		/* the dumper and the parked threads */
};

/* A core name being expanded. */
struct core_name {
	char *corename;
	int used;	/* bytes, terminating zero excluded */
	int size;	/* usable capacity */
};

#define CORENAME_MAX_SIZE 128
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
extern unsigned int core_name_size;

/* Dump-filter bits of the address-space flag word. */
#define MMF_DUMP_ANON_PRIVATE	2
#define MMF_DUMP_ANON_SHARED	3
#define MMF_DUMP_MAPPED_PRIVATE	4
#define MMF_DUMP_MAPPED_SHARED	5
#define MMF_DUMP_ELF_HEADERS	6
#define MMF_DUMP_HUGETLB_PRIVATE 7
#define MMF_DUMP_HUGETLB_SHARED	8
#define MMF_DUMP_DAX_PRIVATE	9
#define MMF_DUMP_DAX_SHARED	10

void do_coredump(const struct kernel_siginfo *siginfo);

/* Writing: 1 done, 0 failed (limit reached, signal pending, write error). */
[[nodiscard]] int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
[[nodiscard]] int dump_skip(struct coredump_params *cprm, size_t nr);
[[nodiscard]] int dump_align(struct coredump_params *cprm, int align);
void dump_truncate(struct coredump_params *cprm);

/* Core-name building: 0 or -ENOMEM. */
int cn_printf(struct core_name *cn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cn_esc_printf(struct core_name *cn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cn_vprintf(struct core_name *cn, const char *fmt, va_list args);
int expand_corename(struct core_name *cn, int size);
/* 1 for a pipe pattern (argv gets the argument offsets), 0 for a file name, or -ENOMEM. */
int format_corename(struct core_name *cn, struct coredump_params *cprm, size_t **argv, int *argc);
int umh_pipe_setup(struct subprocess_info *info, struct cred *new_cred);
int zap_process(struct task_struct *start, int exit_code, int flags);

/* The ELF formats' writers: 64-bit files, and 32-bit files for ia32 and x32 programs. */
int elf_core_dump(struct coredump_params *cprm);
int compat_elf_core_dump(struct coredump_params *cprm);
