/* CRC-CCITT, reflected (0x8408) and MSB-first (0x1021), with tables generated at compile time. */
#include <quarn/crc-ccitt.h>

constexpr crc_byte_table<u16> crc_ccitt_table = crc_reflected_byte_table<u16>(0x8408);
constexpr crc_byte_table<u16> crc_ccitt_false_table = crc_normal_byte_table<u16>(0x1021);
static_assert(crc_ccitt_table[1] == 0x1189);
static_assert(crc_ccitt_false_table[1] == 0x1021);

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc_ccitt_byte(crc, *buffer++);
	return crc;
}

u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc_ccitt_false_byte(crc, *buffer++);
	return crc;
}
