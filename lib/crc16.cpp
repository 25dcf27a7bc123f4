/* CRC-16 (reflected 0x8005) with its byte table generated at compile time. */
#include <quarn/crc16.h>

constexpr crc_byte_table<u16> crc16_table = crc_reflected_byte_table<u16>(0xa001);
static_assert(crc16_table[1] == 0xc0c1);

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *buffer++);
	return crc;
}
