/*
 * Process tracing as user space sees it: the request numbers, options and events of ptrace(2),
 * the 64-bit register image, and the records some requests take.
 */
#pragma once
#include <stdint.h>

#define PTRACE_TRACEME     0
#define PTRACE_PEEKTEXT    1
#define PTRACE_PEEKDATA    2
#define PTRACE_PEEKUSR     3
#define PTRACE_POKETEXT    4
#define PTRACE_POKEDATA    5
#define PTRACE_POKEUSR     6
#define PTRACE_CONT        7
#define PTRACE_KILL        8
#define PTRACE_SINGLESTEP  9
#define PTRACE_GETREGS     12
#define PTRACE_SETREGS     13
#define PTRACE_GETFPREGS   14
#define PTRACE_SETFPREGS   15
#define PTRACE_ATTACH      16
#define PTRACE_DETACH      17
#define PTRACE_GETFPXREGS  18
#define PTRACE_SETFPXREGS  19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL     24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_ARCH_PRCTL  30
#define PTRACE_SYSEMU      31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33

#define PTRACE_SETOPTIONS    0x4200
#define PTRACE_GETEVENTMSG   0x4201
#define PTRACE_GETSIGINFO    0x4202
#define PTRACE_SETSIGINFO    0x4203
#define PTRACE_GETREGSET     0x4204
#define PTRACE_SETREGSET     0x4205
#define PTRACE_SEIZE         0x4206
#define PTRACE_INTERRUPT     0x4207
#define PTRACE_LISTEN        0x4208
#define PTRACE_PEEKSIGINFO   0x4209
#define PTRACE_GETSIGMASK    0x420a
#define PTRACE_SETSIGMASK    0x420b
#define PTRACE_SECCOMP_GET_FILTER   0x420c
#define PTRACE_SECCOMP_GET_METADATA 0x420d
#define PTRACE_GET_SYSCALL_INFO     0x420e

#define PTRACE_PEEKSIGINFO_SHARED 1

#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_EXEC       4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6
#define PTRACE_EVENT_SECCOMP    7
#define PTRACE_EVENT_STOP       128

#define PTRACE_O_TRACESYSGOOD   0x1
#define PTRACE_O_TRACEFORK      (1 << PTRACE_EVENT_FORK)
#define PTRACE_O_TRACEVFORK     (1 << PTRACE_EVENT_VFORK)
#define PTRACE_O_TRACECLONE     (1 << PTRACE_EVENT_CLONE)
#define PTRACE_O_TRACEEXEC      (1 << PTRACE_EVENT_EXEC)
#define PTRACE_O_TRACEVFORKDONE (1 << PTRACE_EVENT_VFORK_DONE)
#define PTRACE_O_TRACEEXIT      (1 << PTRACE_EVENT_EXIT)
#define PTRACE_O_TRACESECCOMP   (1 << PTRACE_EVENT_SECCOMP)
#define PTRACE_O_EXITKILL        0x100000
#define PTRACE_O_SUSPEND_SECCOMP 0x200000
#define PTRACE_O_MASK            0x003000ff

#define PTRACE_SYSCALL_INFO_NONE    0
#define PTRACE_SYSCALL_INFO_ENTRY   1
#define PTRACE_SYSCALL_INFO_EXIT    2
#define PTRACE_SYSCALL_INFO_SECCOMP 3

/* Register-set numbers of PTRACE_GETREGSET / PTRACE_SETREGSET (the core-note types). */
#define NT_PRSTATUS   1
#define NT_PRFPREG    2
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202

struct ptrace_peeksiginfo_args {
	uint64_t off;
	uint32_t flags;
	int32_t nr;
};

struct ptrace_syscall_info {
	uint8_t op;
	uint8_t pad[3];
	uint32_t arch;
	uint64_t instruction_pointer;
	uint64_t stack_pointer;
	union {
		struct {
			uint64_t nr;
			uint64_t args[6];
		} entry;
		struct {
			int64_t rval;
			uint8_t is_error;
		} exit;
		struct {
			uint64_t nr;
			uint64_t args[6];
			uint32_t ret_data;
		} seccomp;
	};
};

#ifdef __x86_64__
/*
 * The 64-bit register image of PTRACE_GETREGS and the user area's first 216 bytes (x32
 * programs see the same 8-byte slots).
 */
struct user_regs_struct {
	uint64_t r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
	uint64_t ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp, ss;
	uint64_t fs_base, gs_base, ds, es, fs, gs;
};
static_assert(sizeof(struct user_regs_struct) == 216, "user_regs_struct layout");
#endif

/* The 32-bit register image of a 32-bit tracer's PTRACE_GETREGS: 68 bytes. */
struct user_regs_struct32 {
	uint32_t bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct user_regs_struct32) == 68, "user_regs_struct32 layout");
/* Offsets in a 32-bit tracer's user area: the debug registers, and its size. */
#define PTRACE_USER32_DEBUGREG 252
#define PTRACE_USER32_SIZE     284

/* Offsets in the user area of PTRACE_PEEKUSR / PTRACE_POKEUSR. */
#define PTRACE_USER_SIZE       928
#define PTRACE_USER_DEBUGREG   848
