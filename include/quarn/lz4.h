/* The LZ4 block decoder (library built from its sources): LZ4_decompress_safe and relatives. */
#pragma once
#include <quarn/types.h>

#include <compress-deps/lz4.h>
