/*
 * Bit-map operations over whole maps, region allocation, the hex-mask and range-list parsers,
 * page-buffer printing and the remapping functions used by memory policies.
 */
#include <quarn/kernel.h>
#include <quarn/bitmap.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		       const unsigned long *bitmap3, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if ((bitmap1[k] | bitmap2[k]) != bitmap3[k])
			return false;
	if (!(bits % BITS_PER_LONG))
		return true;
	return !(((bitmap1[k] | bitmap2[k]) ^ bitmap3[k]) & BITMAP_LAST_WORD_MASK(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	unsigned int k, lim = BITS_TO_LONGS(bits);

	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
}

/*
 * Word k of the result takes the source word k + off shifted down by rem, plus the low bits
 * of the word above it. The source's last word is read through the last-word mask so that
 * stale tail bits never move into the set. Safe in place (dst == src): word k is written
 * only after every source word at or below k + off + 1 that is still needed was read.
 */
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	if (shift >= nbits) {
		memset(dst, 0, lim * sizeof(unsigned long));
		return;
	}
	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;

		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

/* Bits shifted beyond nbits stay in the last word; the emptied low words become zero. */
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	if (shift >= nbits) {
		memset(dst, 0, lim * sizeof(unsigned long));
		return;
	}
	for (k = (int)(lim - off) - 1; k >= 0; --k) {
		unsigned long upper, lower;

		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		memset(dst, 0, off * sizeof(unsigned long));
}

int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);

	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);

	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
		    const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & bitmap2[k])
			return 1;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & ~bitmap2[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	int w = 0;

	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap[k]);
	if (bits % BITS_PER_LONG)
		w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

/* A partial first word, whole middle words, a partial last word. len 0 changes nothing. */
void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (len > 0) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len > 0) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	unsigned long index, end, i;

	for (;;) {
		index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		end = index + nr;
		if (end > size)
			return end;
		i = find_next_bit(map, end, index);
		if (i < end) {
			start = i + 1;
			continue;
		}
		return index;
	}
}

/* White space of the mask texts: the C set plus the Latin-1 no-break space. */
static bool bitmap_isspace(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

static int hex_digit_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

#define CHUNKSZ 32

/*
 * The hex-mask parser. The significant-bit count is checked before a chunk is shifted in, so
 * a text too long for the map is refused without touching memory beyond the map (a map of
 * fewer than 32 bits, or of none, is never written past its words).
 */
static bool bitmap_next_char(const char *buf, int *c)
{
	*c = (unsigned char)*buf;
	return true;
}

static bool bitmap_next_char(user_ptr<const char> buf, int *c)
{
	char ch;
	if (copy_from_user(&ch, buf, 1))
		return false;
	*c = (unsigned char)ch;
	return true;
}

template <typename Src>
static int bitmap_parse_text(Src buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	int c = 0, old_c, totaldigits = 0, ndigits, nchunks = 0, nbits = 0;
	u32 chunk;

	bitmap_zero(maskp, nmaskbits);
	do {
		chunk = 0;
		ndigits = totaldigits;
		while (buflen) {
			int digit;

			old_c = c;
			if (!bitmap_next_char(buf, &c))
				return -EFAULT;
			buf++;
			buflen--;
			if (bitmap_isspace(c))
				continue;
			/* White space followed by more text after a digit: embedded space. */
			if (totaldigits && c && bitmap_isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			digit = hex_digit_value(c);
			if (digit < 0)
				return -EINVAL;
			/* A ninth significant digit would push the chunk past 32 bits. */
			if (chunk & 0xf0000000u)
				return -EOVERFLOW;
			chunk = (chunk << 4) | digit;
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		if (nchunks == 0 && chunk == 0)
			continue;

		nbits += nchunks == 0 ? (int)fls(chunk) : CHUNKSZ;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
		nchunks++;
		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		*maskp |= chunk;
	} while (buflen && c == ',');
	return 0;
}

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	return bitmap_parse_text(buf, buflen, maskp, nmaskbits);
}

int __bitmap_parse(user_ptr<const char> buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	return bitmap_parse_text(buf, buflen, maskp, nmaskbits);
}

int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

static bool end_of_region(char c)
{
	return c == '\0' || c == ',' || bitmap_isspace((unsigned char)c);
}

/*
 * A decimal number of at most 32 bits. Returns the position after it, or an error pointer:
 * -EINVAL without digits, -EOVERFLOW when the value does not fit.
 */
static const char *bitmap_getnum(const char *str, unsigned int *num)
{
	unsigned long long n = 0;
	const char *p = str;

	for (; *p >= '0' && *p <= '9'; p++) {
		n = n * 10 + (*p - '0');
		if (n > U32_MAX)
			return (const char *)ERR_PTR(-EOVERFLOW);
	}
	if (p == str)
		return (const char *)ERR_PTR(-EINVAL);
	*num = (unsigned int)n;
	return p;
}

struct bitmap_region {
	unsigned int start, end, used, group;
};

static int bitmap_check_region(const struct bitmap_region *r, int nbits)
{
	if (r->start > r->end || r->group == 0 || r->used > r->group)
		return -EINVAL;
	if (r->end >= (unsigned int)nbits)
		return -ERANGE;
	return 0;
}

static void bitmap_set_region(const struct bitmap_region *r, unsigned long *bitmap)
{
	unsigned long start;

	for (start = r->start; start <= r->end; start += r->group)
		bitmap_set(bitmap, start, min_t(unsigned long, r->end - start + 1, r->used));
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	bitmap_zero(maskp, nmaskbits);

	for (;;) {
		struct bitmap_region r;
		bool pattern = false;
		int err;

		while (*buf == ',' || bitmap_isspace((unsigned char)*buf))
			buf++;
		if (*buf == '\0')
			return 0;

		buf = bitmap_getnum(buf, &r.start);
		if (IS_ERR(buf))
			return PTR_ERR(buf);
		if (end_of_region(*buf)) {
			r.end = r.start;
		} else if (*buf == '-') {
			buf = bitmap_getnum(buf + 1, &r.end);
			if (IS_ERR(buf))
				return PTR_ERR(buf);
			if (*buf == ':') {
				buf = bitmap_getnum(buf + 1, &r.used);
				if (IS_ERR(buf))
					return PTR_ERR(buf);
				if (*buf != '/')
					return -EINVAL;
				buf = bitmap_getnum(buf + 1, &r.group);
				if (IS_ERR(buf))
					return PTR_ERR(buf);
				pattern = true;
			} else if (!end_of_region(*buf)) {
				return -EINVAL;
			}
		} else {
			return -EINVAL;
		}
		if (!pattern)
			r.used = r.group = r.end + 1;

		err = bitmap_check_region(&r, nmaskbits);
		if (err)
			return err;
		bitmap_set_region(&r, maskp);

		/* A plain region that ended the line ends the list. */
		if (!pattern && (*buf == '\0' || *buf == '\n'))
			return 0;
	}
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	ptrdiff_t len = 4096 - ((unsigned long)buf & 4095);

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return __bitmap_weight(buf, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned long pos;

	for (pos = find_first_bit(buf, nbits); pos < nbits && ord; ord--)
		pos = find_next_bit(buf, nbits, pos + 1);
	return pos;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *n, unsigned int nbits)
{
	unsigned long oldbit;
	int w;

	if (dst == src)
		return;
	bitmap_zero(dst, nbits);
	w = bitmap_weight(n, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int ord = bitmap_pos_to_ord(old, oldbit, nbits);

		if (ord < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(bitmap_ord_to_pos(n, ord % w, nbits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *n, int bits)
{
	int w = bitmap_weight(n, bits);
	int ord = bitmap_pos_to_ord(old, oldbit, bits);

	if (ord < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(n, ord % w, bits);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	unsigned long n, m = 0;

	if (dst == orig)
		return;
	bitmap_zero(dst, bits);
	for_each_set_bit(n, relmap, bits) {
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	unsigned long oldbit;

	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);
	for_each_set_bit(oldbit, orig, nbits)
		set_bit(oldbit % sz, dst);
}

enum class reg_op { isfree, alloc, release };

/*
 * A region of 2^order bits from pos spans ceil(2^order / 64) words; in each the mask is the
 * low min(2^order, 64) bits shifted to pos's place in its word.
 */
static int bitmap_reg_op(unsigned long *bitmap, unsigned int pos, int order, reg_op op)
{
	unsigned int nbits_reg = 1U << order;
	unsigned int index = pos / BITS_PER_LONG;
	unsigned int offset = pos % BITS_PER_LONG;
	unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	unsigned int nbitsinlong = min(nbits_reg, (unsigned int)BITS_PER_LONG);
	unsigned long mask = (1UL << (nbitsinlong - 1));
	unsigned int i;

	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case reg_op::isfree:
		for (i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return 0;
		return 1;
	case reg_op::alloc:
		for (i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case reg_op::release:
		for (i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return 0;
}

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	unsigned int pos, end;

	for (pos = 0; (end = pos + (1U << order)) <= bits; pos = end) {
		if (!bitmap_reg_op(bitmap, pos, order, reg_op::isfree))
			continue;
		bitmap_reg_op(bitmap, pos, order, reg_op::alloc);
		return pos;
	}
	return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	bitmap_reg_op(bitmap, pos, order, reg_op::release);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!bitmap_reg_op(bitmap, pos, order, reg_op::isfree))
		return -EBUSY;
	bitmap_reg_op(bitmap, pos, order, reg_op::alloc);
	return 0;
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		if (i % 2)
			bitmap[i / 2] |= (unsigned long)buf[i] << 32;
		else
			bitmap[i / 2] = buf[i];
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++)
		buf[i] = (u32)(bitmap[i / 2] >> (i % 2 ? 32 : 0));
	if (nbits % 32)
		buf[halfwords - 1] &= U32_MAX >> ((-nbits) & 31);
}
