/* File-system entry points that start-up calls. */
#pragma once
#include <quarn/types.h>

#define O_RDWR      02
#define O_LARGEFILE 0100000

int do_execve(const char *filename, const char *const *argv, const char *const *envp);
long ksys_access(const char *filename, int mode);
long ksys_open(const char *filename, int flags, umode_t mode);
long ksys_dup(unsigned int fildes);
