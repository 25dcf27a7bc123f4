/* Byte signatures in I/O memory (option ROM headers and the like). */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

/* True when the first length bytes at io_addr equal signature. */
bool check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		     int length);
