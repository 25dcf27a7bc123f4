/*
 * CRC-32 (reflected and normal bit order) and CRC-32C over byte buffers, continued from a
 * caller-supplied value; no routine inverts before or after. The shift functions advance a
 * CRC over len zero bytes, which combines the CRCs of concatenated blocks.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/crc_table.h>
#include <quarn/crc32poly.h>

extern const crc32_slice_table crc32table_le;
extern const crc32_slice_table crc32ctable_le;
/* Normal-order tables, each entry stored byte-swapped so loaded words index them directly. */
extern const crc32_slice_table crc32table_be;

/* May be taken over by an accelerated implementation; crc32_le_base is always the table one. */
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len);

/* crc * x^(8 len) modulo polynomial (reflected representation). */
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

/* The CRC of A followed by B (len2 bytes), from crc1 of A and crc2 of B computed from 0. */
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc32_le_shift(crc1, len2) ^ crc2;
}
static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return __crc32c_le_shift(crc1, len2) ^ crc2;
}
