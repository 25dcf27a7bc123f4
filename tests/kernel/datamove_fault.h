/*
 * Test helpers for copies that must stop at a fault: the first unmapped page above the image
 * (the page below it mapped), and a scope that lets kernel addresses pass the user range check.
 */
#pragma once
#include <quarn/types.h>
#include <asm/extable.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

static inline unsigned long datamove_fault_boundary(void)
{
	unsigned long a = ((unsigned long)_end + 4095) & ~4095UL;
	u8 v;
	if (!get_kernel_nofault_u8(a - 1, &v))
		return 0;
	for (unsigned long i = 0; i < 64 * 256; i++, a += 4096)
		if (!get_kernel_nofault_u8(a, &v))
			return a;
	return 0;
}

class datamove_kernel_ds {
public:
	datamove_kernel_ds() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~datamove_kernel_ds() { set_fs(old_); }
	datamove_kernel_ds(const datamove_kernel_ds &) = delete;
	datamove_kernel_ds &operator=(const datamove_kernel_ds &) = delete;
private:
	mm_segment_t old_;
};
