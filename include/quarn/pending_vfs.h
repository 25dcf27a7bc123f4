/*
 * Services the file-system core needs from areas that have not published them yet: the page
 * offset type (virtual memory). Credentials come from <quarn/cred.h>, capability checks from
 * <quarn/capability.h>.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>
#include <quarn/capability.h>

/* Page offsets in a file (virtual memory's type). */
typedef unsigned long pgoff_t;
