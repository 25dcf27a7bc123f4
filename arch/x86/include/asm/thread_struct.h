/*
 * The x86-64 part of a task: saved stack pointer, segment state and the FPU record, and the
 * frames a switched-out or newly created task keeps at the top of its kernel stack.
 */
#pragma once
#include <quarn/types.h>
#include <asm/desc_defs.h>
#include <asm/ptrace.h>
#include <asm/fpu/types.h>

#include <asm/page_types.h> /* THREAD_SIZE: the 16 KiB kernel stack of every task */

#define THREAD_SIZE_ORDER 2
/* Three TLS descriptors, loaded into the GDT TLS slots on every switch. */
#define THREAD_TLS_ENTRIES 3

struct perf_event;

struct thread_struct {
	struct desc_struct tls_array[THREAD_TLS_ENTRIES];
	unsigned long sp; /* saved kernel stack pointer: the task's inactive_task_frame */
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase;
	unsigned long gsbase;
	struct perf_event *ptrace_bps[4];
	unsigned long debugreg6;
	unsigned long ptrace_dr7;
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long *io_bitmap_ptr;
	unsigned long iopl;
	unsigned int io_bitmap_max;
	struct {
		unsigned long seg;
	} addr_limit;
	unsigned int sig_on_uaccess_err : 1;
	unsigned int uaccess_err : 1;
	/* Last: the register image's size depends on the processor's extended state. */
	struct fpu fpu;
};

/* What __switch_to_asm leaves on a switched-out task's stack (thread.sp points here). */
struct inactive_task_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;
	unsigned long ret_addr;
};

/* A new task's first frame: ret_from_fork pops the callee-saved part, then uses regs. */
struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

struct task_struct;

/* The assembly half of the switch: saves prev's callee-saved registers and stack pointer. */
extern "C" struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
/* The C half, entered from __switch_to_asm on next's stack. Returns prev. */
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
/* First code of a new task (assembly): schedule_tail, then the thread function. */
extern "C" void ret_from_fork(void);

#define switch_to(prev, next, last)                  \
	do {                                         \
		((last) = __switch_to_asm((prev), (next))); \
	} while (0)

