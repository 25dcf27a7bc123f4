/* CRC-16 of the reflected polynomial 0x8005 (CRC-16/ARC when started from 0). */
#pragma once
#include <quarn/types.h>
#include <quarn/crc_table.h>

extern const crc_byte_table<u16> crc16_table;

u16 crc16(u16 crc, const u8 *buffer, size_t len);

static inline u16 crc16_byte(u16 crc, const u8 data)
{
	return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff];
}
