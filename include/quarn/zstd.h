/*
 * The zstd decoder (library built from its sources, decompression only), with its advanced
 * API (static contexts in caller-supplied work areas). Memory it allocates itself comes from the
 * decompressors' allocator hook.
 */
#pragma once
#include <quarn/types.h>

/*
 * zstd.h includes <limits.h>. With no C library behind the compiler's limits.h, it must not
 * look for one (its own definitions are complete; they match the kernel's).
 */
#ifndef _LIBC_LIMITS_H_
#define _LIBC_LIMITS_H_ 1
#endif
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <compress-deps/zstd.h>
#include <compress-deps/zstd_errors.h>
