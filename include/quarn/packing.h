/*
 * Moving a value between a CPU integer and a bit field of a packed byte buffer (register
 * layouts, configuration tables). Bits are numbered over the whole buffer seen as one
 * big-endian number: logical byte k holds bits 8k..8k+7 and lives at address pbuflen - k - 1,
 * before the quirks reorder bytes, words or bits.
 */
#pragma once
#include <quarn/types.h>

#define QUIRK_MSB_ON_THE_RIGHT 0x1 /* bit order reversed within each byte */
#define QUIRK_LITTLE_ENDIAN    0x2 /* bytes reversed within each 32-bit word */
#define QUIRK_LSW32_IS_FIRST   0x4 /* 32-bit words of the buffer in reverse order */

enum packing_op {
	PACK = 0,   /* value into buffer */
	UNPACK = 1, /* buffer into value */
};

/*
 * Bits startbit (highest) down to endbit of pbuf <-> *uval. 0; -EINVAL when startbit < endbit;
 * -ERANGE when the field is wider than 64 bits or, packing, the value does not fit it (the
 * buffer is then untouched).
 */
[[nodiscard]] int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen,
			  enum packing_op op, u8 quirks);

/*
 * For boxes whose bits run the other way: reverses the box's bits of *to_write and moves the
 * box range and mask accordingly.
 */
void adjust_for_msb_right_quirk(u64 *to_write, int *box_start_bit, int *box_end_bit,
				u8 *box_mask);
