/*
 * Services the address-space code needs from areas that have not published them yet: the
 * personality flag and capability numbers (processes, security) and the write-back of file
 * ranges (VFS). The stand-ins live in mm/vm_shims.cpp; each goes when its owner's header has
 * the declaration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/resource.h>
#include <quarn/security.h>

struct mm_struct;
struct file;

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

/* Writes back the byte range [start, end] of file (data only when datasync); 0 or an error. */
int vfs_fsync_range(struct file *file, long long start, long long end, int datasync);

/* ptrace_may_access: whether the caller may inspect a task with the given ptrace mode. */
#include <quarn/ptrace.h>
#ifndef CAP_SYS_PTRACE
#define CAP_SYS_PTRACE 19
#endif

/* Writes back and/or waits on a byte range of file as the sync_file_range flags ask; 0 or an error. */
int sync_file_range(struct file *file, long long offset, long long nbytes, unsigned int flags);
