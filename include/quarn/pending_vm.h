/*
 * Services the address-space code needs from areas that have not published them yet: the
 * task's resource limits and personality (processes), and the security hooks of mappings
 * (security). The stand-ins live in mm/vm_shims.cpp; each goes when its owner's header has
 * the declaration.
 */
#pragma once
#include <quarn/types.h>

struct mm_struct;
struct file;

#ifndef RLIMIT_DATA
#define RLIMIT_DATA    2
#define RLIMIT_STACK   3
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS      9
#endif
#ifndef RLIM_INFINITY
#define RLIM_INFINITY (~0UL)
#endif

/* The current task's soft limit of a resource. */
unsigned long rlimit(unsigned int limit);

#ifndef READ_IMPLIES_EXEC
#define READ_IMPLIES_EXEC 0x0400000
#endif
#ifndef CAP_IPC_LOCK
#define CAP_IPC_LOCK 14
#endif
#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif
#ifndef CAP_SYS_RAWIO
#define CAP_SYS_RAWIO 17
#endif

/* May addr be mapped (below mmap_min_addr only with the capability); 0 or -EPERM. */
int security_mmap_addr(unsigned long addr);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
