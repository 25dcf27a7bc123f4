/* Tracing by 32-bit tracers: the 32-bit request table and register image. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct task_struct;

/* The x86 requests of a 32-bit tracer (addr and data are 32-bit values). */
long compat_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data);
/* The x86 requests of an x32 tracer: the 64-bit register image through 32-bit values. */
long x32_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data);
/* The generic requests of a 32-bit tracer: word-sized peeks and pokes, 32-bit records. */
long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data);
/* The register sets of the 32-bit view (a 32-bit tracer's GETREGSET and SETREGSET). */
int ptrace_regset32(struct task_struct *task, int req, unsigned int type, user_ptr<void> base,
		    unsigned long *len);
/* One register of the 68-byte 32-bit image (regno is its byte offset): 0 or -EIO. */
int getreg32(struct task_struct *child, unsigned int regno, u32 *val);
int putreg32(struct task_struct *child, unsigned int regno, u32 value);
