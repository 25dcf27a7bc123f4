/*
 * Test helpers for the user-copy primitives: a scope that lets kernel buffers stand in for user
 * memory, and the first unmapped page above the image for copies that must stop at a fault.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <asm/extable.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

/*
 * A kernel buffer seen as user memory: reachable through the user-copy primitives inside a
 * ktest_kernel_ds scope, and a kernel address that they refuse outside one.
 */
template <typename T> static inline user_ptr<T> ktest_uptr(T *p)
{
	return user_ptr<T>((unsigned long)p);
}

class [[nodiscard]] ktest_kernel_ds {
public:
	ktest_kernel_ds() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~ktest_kernel_ds() { set_fs(old_); }
	ktest_kernel_ds(const ktest_kernel_ds &) = delete;
	ktest_kernel_ds &operator=(const ktest_kernel_ds &) = delete;
private:
	mm_segment_t old_;
};

/*
 * The first unmapped page above the start of the image, with the page below it mapped; 0 if
 * none. The image map is contiguous from _text, so the walk starts there rather than at _end,
 * whose neighbourhood depends on how the break area and the 2 MiB rounding fall.
 */
static inline unsigned long ktest_fault_boundary(void)
{
	unsigned long a = (unsigned long)_text;
	u8 v;
	for (unsigned long i = 0; i < (512UL << 20) / 4096; i++, a += 4096)
		if (!get_kernel_nofault_u8(a, &v))
			return i ? a : 0;
	return 0;
}
