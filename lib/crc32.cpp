/*
 * CRC-32 and CRC-32C, slicing by 8 bytes, with tables generated at compile time; and the
 * shift that advances a CRC over zero bytes (GF(2) polynomial arithmetic).
 */
#include <quarn/kernel.h>
#include <quarn/crc32.h>

static constexpr crc32_slice_table crc32_reflected_slices(u32 poly)
{
	crc32_slice_table tbl{};
	auto row0 = crc_reflected_byte_table<u32>(poly);
	for (unsigned int i = 0; i < 256; i++)
		tbl.t[0][i] = row0.t[i];
	for (unsigned int k = 1; k < 8; k++)
		for (unsigned int i = 0; i < 256; i++)
			tbl.t[k][i] = (tbl.t[k - 1][i] >> 8) ^ tbl.t[0][tbl.t[k - 1][i] & 0xff];
	return tbl;
}

/*
 * Normal-order rows, byte-swapped: in the swapped domain one byte step is
 * c = (c >> 8) ^ row0[(c ^ byte) & 0xff], the same shape as the reflected step.
 */
static constexpr crc32_slice_table crc32_normal_slices_swapped(u32 poly)
{
	crc32_slice_table normal{}, tbl{};
	auto row0 = crc_normal_byte_table<u32>(poly);
	for (unsigned int i = 0; i < 256; i++)
		normal.t[0][i] = row0.t[i];
	for (unsigned int k = 1; k < 8; k++)
		for (unsigned int i = 0; i < 256; i++)
			normal.t[k][i] = (normal.t[k - 1][i] << 8) ^ normal.t[0][normal.t[k - 1][i] >> 24];
	for (unsigned int k = 0; k < 8; k++)
		for (unsigned int i = 0; i < 256; i++)
			tbl.t[k][i] = __builtin_bswap32(normal.t[k][i]);
	return tbl;
}

constexpr crc32_slice_table crc32table_le = crc32_reflected_slices(CRC32_POLY_LE);
constexpr crc32_slice_table crc32ctable_le = crc32_reflected_slices(CRC32C_POLY_LE);
constexpr crc32_slice_table crc32table_be = crc32_normal_slices_swapped(CRC32_POLY_BE);
static_assert(crc32table_le[0][1] == 0x77073096 && crc32table_le[0][128] == 0xedb88320);
static_assert(crc32ctable_le[0][1] == 0xf26b8303);
static_assert(crc32table_be[0][1] == __builtin_bswap32(0x04c11db7));

static inline u32 load_le32(const unsigned char *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

/*
 * Slicing by 8 on little-endian words: byte steps up to 4-byte alignment, then 8-byte
 * groups, then the remaining bytes one at a time.
 */
static u32 crc32_slice8(u32 crc, const unsigned char *p, size_t len, const crc32_slice_table &tab)
{
	const u32(&t0)[256] = tab.t[0], (&t1)[256] = tab.t[1], (&t2)[256] = tab.t[2],
		   (&t3)[256] = tab.t[3], (&t4)[256] = tab.t[4], (&t5)[256] = tab.t[5],
		   (&t6)[256] = tab.t[6], (&t7)[256] = tab.t[7];

	while (len && ((unsigned long)p & 3)) {
		crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ load_le32(p);
		u32 w = load_le32(p + 4);

		crc = t7[q & 0xff] ^ t6[(q >> 8) & 0xff] ^ t5[(q >> 16) & 0xff] ^ t4[q >> 24] ^
		      t3[w & 0xff] ^ t2[(w >> 8) & 0xff] ^ t1[(w >> 16) & 0xff] ^ t0[w >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xff];
	return crc;
}

u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_slice8(crc, p, len, crc32table_le);
}

u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_le_base(crc, p, len);
}

u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_slice8(crc, p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	return __builtin_bswap32(crc32_slice8(__builtin_bswap32(crc), p, len, crc32table_be));
}

/* x * y modulo the polynomial, both in reflected representation. */
static u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = x & 1 ? y : 0;
	int i;

	for (i = 0; i < 31; i++) {
		product = (product >> 1) ^ (product & 1 ? modulus : 0);
		x >>= 1;
		product ^= x & 1 ? y : 0;
	}
	return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	u32 power = polynomial; /* x^32 in reflected representation */
	int i;

	/* The odd bytes one bit at a time... */
	for (i = 0; i < 8 * (int)(len & 3); i++)
		crc = (crc >> 1) ^ (crc & 1 ? polynomial : 0);
	/* ...then whole 32-bit words by repeated squaring of x^32. */
	len >>= 2;
	if (!len)
		return crc;
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
