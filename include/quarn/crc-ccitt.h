/* CRC-CCITT (polynomial 0x1021): reflected, and the MSB-first variant ("false"). */
#pragma once
#include <quarn/types.h>
#include <quarn/crc_table.h>

extern const crc_byte_table<u16> crc_ccitt_table;
extern const crc_byte_table<u16> crc_ccitt_false_table;

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len);

static inline u16 crc_ccitt_byte(u16 crc, const u8 c)
{
	return (crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff];
}
static inline u16 crc_ccitt_false_byte(u16 crc, const u8 c)
{
	return (u16)((crc << 8) ^ crc_ccitt_false_table[(crc >> 8) ^ c]);
}
