/* The boot-time lzop (LZO) decompressor (calling convention in <quarn/decompress/generic.h>). */
#pragma once
#include <quarn/decompress/generic.h>

decompress_fn unlzo;
