/* The SHA-1 block transform: the 80 rounds over one 64-byte block, with a 16-word rolling schedule. */
#include <quarn/cryptohash.h>
#include <quarn/bitops.h>

void sha_init(u32 *digest)
{
	digest[0] = 0x67452301;
	digest[1] = 0xefcdab89;
	digest[2] = 0x98badcfe;
	digest[3] = 0x10325476;
	digest[4] = 0xc3d2e1f0;
}

void sha_transform(u32 *digest, const u8 *data, u32 *w)
{
	for (int i = 0; i < 16; i++)
		w[i] = (u32)data[4 * i] << 24 | (u32)data[4 * i + 1] << 16 | (u32)data[4 * i + 2] << 8 |
		       data[4 * i + 3];

	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	for (int i = 0; i < 80; i++) {
		u32 x;
		if (i < 16) {
			x = w[i];
		} else {
			x = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
			w[i & 15] = x;
		}
		u32 f, k;
		if (i < 20) {
			f = (b & c) | (~b & d);
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 t = rol32(a, 5) + f + e + k + x;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = t;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
