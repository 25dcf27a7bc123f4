/*
 * Services the file-system core needs from areas that have not published them yet: the
 * caller's file-system identities and group membership (processes), the capability checks
 * against an inode (security) and the fault record's result type (virtual memory). The
 * stand-ins live in fs/fs_shims.cpp; each goes when its owner's header has the declaration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>

#include <quarn/capability.h> /* capability numbers and checks: published by the security code */

/* current_fsuid, current_fsgid and in_group_p: <quarn/cred.h> (processes). */

/* Page offsets in a file (virtual memory's type). */
typedef unsigned long pgoff_t;
