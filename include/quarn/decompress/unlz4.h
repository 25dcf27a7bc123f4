/* The boot-time LZ4 legacy-frame decompressor (calling convention in <quarn/decompress/generic.h>). */
#pragma once
#include <quarn/decompress/generic.h>

decompress_fn unlz4;
