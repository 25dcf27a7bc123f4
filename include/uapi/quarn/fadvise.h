/* Advice values of fadvise64. */
#pragma once

#define POSIX_FADV_NORMAL     0
#define POSIX_FADV_RANDOM     1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED   3
#define POSIX_FADV_NOREUSE    4
#define POSIX_FADV_DONTNEED   5
