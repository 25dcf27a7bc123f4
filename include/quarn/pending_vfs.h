/*
 * Services the file-system core needs from areas that have not published them yet: the
 * capability checks against an inode (security) and the page offset type (virtual memory).
 * The stand-ins live in fs/fs_shims.cpp; each goes when its owner's header has the
 * declaration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>

struct inode;

bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);

#ifndef CAP_CHOWN
#define CAP_CHOWN           0
#define CAP_DAC_OVERRIDE    1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER          3
#define CAP_FSETID          4
#define CAP_LINUX_IMMUTABLE 9
#define CAP_SYS_CHROOT      18
#define CAP_SYS_ADMIN       21
#define CAP_SYS_RESOURCE    24
#define CAP_MKNOD           27
#endif

/* Page offsets in a file (virtual memory's type). */
typedef unsigned long pgoff_t;
