/* Bit-field packing and unpacking with byte, word and bit order quirks. */
#include <quarn/kernel.h>
#include <quarn/bits.h>
#include <quarn/packing.h>

namespace {
/* The low `width` bits of val in reverse order. */
u64 bit_reverse(u64 val, unsigned int width)
{
	u64 new_val = 0;

	for (unsigned int i = 0; i < width; i++) {
		unsigned int bit = (val & (1ULL << i)) != 0;
		new_val |= (u64)bit << (width - i - 1);
	}
	return new_val;
}

/* The address of logical byte `box` after the byte and word order quirks. */
size_t get_reverse_lsw32_offset(size_t offset, size_t len)
{
	size_t word_index = offset / 4;
	size_t closest_multiple_of_4 = word_index * 4;

	offset -= closest_multiple_of_4;
	word_index = (len / 4) - word_index - 1;
	return word_index * 4 + offset;
}
}

/*
 * The box's bits (start..end of *to_write, as they sit in the byte) mirrored within the byte:
 * bit b moves to bit 7 - b, and the range and mask follow. For a full box this is a plain
 * reversal of the byte; a partial box keeps exactly its own bits.
 */
void adjust_for_msb_right_quirk(u64 *to_write, int *box_start_bit, int *box_end_bit,
				u8 *box_mask)
{
	int new_box_start_bit = 7 - *box_end_bit;
	int new_box_end_bit = 7 - *box_start_bit;

	*to_write = bit_reverse(*to_write & GENMASK_ULL(*box_start_bit, *box_end_bit), 8);
	*box_mask = (u8)GENMASK_ULL(new_box_start_bit, new_box_end_bit);
	*box_start_bit = new_box_start_bit;
	*box_end_bit = new_box_end_bit;
}

int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen, enum packing_op op,
	    u8 quirks)
{
	if (startbit < endbit)
		return -EINVAL;
	int value_width = startbit - endbit + 1;
	if (value_width > 64)
		return -ERANGE;
	/* The field must lie inside the buffer. */
	if (endbit < 0 || (size_t)startbit >= pbuflen * 8)
		return -EINVAL;
	/* The word quirks reorder whole 32-bit words: the buffer must consist of them. */
	if ((quirks & (QUIRK_LITTLE_ENDIAN | QUIRK_LSW32_IS_FIRST)) && pbuflen % 4)
		return -EINVAL;

	if (op == PACK && value_width < 64 && (*uval >= (1ULL << value_width)))
		return -ERANGE;
	if (op == UNPACK)
		*uval = 0;

	/* Logical byte numbers of the field's ends. */
	int plogical_first_u8 = startbit / 8;
	int plogical_last_u8 = endbit / 8;

	for (int box = plogical_first_u8; box >= plogical_last_u8; box--) {
		/* The field's bits in this byte, and the same bits counted from bit 0 of the value. */
		int box_start_bit = (box == plogical_first_u8) ? startbit % 8 : 7;
		int box_end_bit = (box == plogical_last_u8) ? endbit % 8 : 0;
		int proj_start_bit = box * 8 + box_start_bit - endbit;
		int proj_end_bit = box * 8 + box_end_bit - endbit;
		u64 proj_mask = GENMASK_ULL(proj_start_bit, proj_end_bit);
		u8 box_mask = (u8)GENMASK_ULL(box_start_bit, box_end_bit);

		size_t box_addr = pbuflen - box - 1;
		if (quirks & QUIRK_LITTLE_ENDIAN)
			box_addr = (box_addr / 4) * 4 + (3 - box_addr % 4);
		if (quirks & QUIRK_LSW32_IS_FIRST)
			box_addr = get_reverse_lsw32_offset(box_addr, pbuflen);
		u8 *byte = (u8 *)pbuf + box_addr;

		if (op == UNPACK) {
			u64 pval = *byte;
			int phys_start = box_start_bit, phys_end = box_end_bit;
			u8 phys_mask = box_mask;

			if (quirks & QUIRK_MSB_ON_THE_RIGHT) {
				/* Mirror the physical bits back into logical order. */
				phys_start = 7 - box_end_bit;
				phys_end = 7 - box_start_bit;
				adjust_for_msb_right_quirk(&pval, &phys_start, &phys_end, &phys_mask);
			}
			pval = (pval & box_mask) >> box_end_bit;
			*uval &= ~proj_mask;
			*uval |= pval << proj_end_bit;
		} else {
			u64 pval = ((*uval & proj_mask) >> proj_end_bit) << box_end_bit;

			if (quirks & QUIRK_MSB_ON_THE_RIGHT)
				adjust_for_msb_right_quirk(&pval, &box_start_bit, &box_end_bit,
							   &box_mask);
			*byte &= ~box_mask;
			*byte |= (u8)pval & box_mask;
		}
	}
	return 0;
}
