/* Modes of fallocate. */
#pragma once

#define FALLOC_KEEP_SIZE      0x01
#define FALLOC_PUNCH_HOLE     0x02
#define FALLOC_NO_HIDE_STALE  0x04
#define FALLOC_COLLAPSE_RANGE 0x08
#define FALLOC_ZERO_RANGE     0x10
#define FALLOC_INSERT_RANGE   0x20
#define FALLOC_UNSHARE_RANGE  0x40
#define FALLOC_SUPPORTED_MASK 0x7b
