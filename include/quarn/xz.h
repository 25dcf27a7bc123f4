/*
 * liblzma (the xz library), built from its sources with only its decoders: the .xz container,
 * LZMA2, LZMA1 (legacy .lzma) and the x86 branch filter; integrity checks CRC32 and CRC64.
 * Its memory comes from the decompressors' allocator hook (a NULL lzma_allocator uses it).
 */
#pragma once
#include <quarn/types.h>

#include <compress-deps/lzma.h>
