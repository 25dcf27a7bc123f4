/* The boot-time bzip2 decompressor (calling convention in <quarn/decompress/generic.h>). */
#pragma once
#include <quarn/decompress/generic.h>

decompress_fn bunzip2;
