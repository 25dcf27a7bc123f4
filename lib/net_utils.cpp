/* Text to MAC address. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/hexdump.h>
#include <quarn/net_utils.h>

bool mac_pton(const char *s, u8 *mac)
{
	/* Checking the length first keeps the scan inside a shorter string. */
	if (strnlen(s, 3 * ETH_ALEN - 1) < 3 * ETH_ALEN - 1)
		return false;

	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]);
	return true;
}
