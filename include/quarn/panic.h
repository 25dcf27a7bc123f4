/* Panic, oops and warning reporting: settings and helpers beyond panic() itself (kernel.h). */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct pt_regs;

/* Bits of `panic_print`: what panic shows before it waits. */
#define PANIC_PRINT_TASK_INFO     0x00000001
#define PANIC_PRINT_MEM_INFO      0x00000002
#define PANIC_PRINT_TIMER_INFO    0x00000004
#define PANIC_PRINT_LOCK_INFO     0x00000008
#define PANIC_PRINT_FTRACE_INFO   0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020

/* Milliseconds per step of panic's wait loop. */
#define PANIC_TIMER_STEP 100
#define PANIC_BLINK_SPD  18

#define PANIC_CPU_INVALID -1

extern int panic_on_warn;
extern int pause_on_oops;
extern unsigned long panic_print;
extern bool crash_kexec_post_notifiers;
extern long (*panic_blink)(int state);
extern atomic_t panic_cpu;

struct taint_flag {
	char c_true;  /* letter when the flag is set */
	char c_false; /* letter when it is clear */
	bool module;  /* also recorded per module */
};
extern const struct taint_flag taint_flags[];

/* The message arguments of a warning, handed to __warn. */
struct warn_args {
	const char *fmt;
	va_list args;
};

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args);
const char *print_tainted(void);
/* The taint string of print_tainted for any mask, into buf (28 bytes hold every flag). */
void format_tainted(char *buf, size_t size, unsigned long mask);
void print_oops_end_marker(void);
void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void nmi_panic(struct pt_regs *regs, const char *msg);
[[noreturn]] void panic_smp_self_stop(void);

/*
 * Length of panic's wait before the restart, in milliseconds, for a timeout in seconds. 64-bit
 * so that a huge "panic=" value cannot overflow into a short (or negative) wait. 0 for a timeout
 * that is not positive.
 */
u64 panic_timeout_ms(int timeout);

/* Reporting helpers shared by oops, warning and back-trace code. */
void dump_stack_print_info(const char *log_lvl);
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
void bust_spinlocks(int yes);
extern int debug_locks;
extern int debug_locks_silent;
int debug_locks_off(void);

/* Back traces of other CPUs through NMIs; `raise` sends the NMIs to the CPUs of the request. */
struct cpumask;
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self,
				   void (*raise)(struct cpumask *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);
