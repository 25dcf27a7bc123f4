/* inttypes.h for the compression libraries: the fixed-width types only (no formatted I/O). */
#ifndef QUARN_COMPRESS_SHIM_INTTYPES_H
#define QUARN_COMPRESS_SHIM_INTTYPES_H
#include <stdint.h>
#endif
