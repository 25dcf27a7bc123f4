/* Test helper: let the user-copy primitives accept kernel buffers for the scope of a case. */
#pragma once
#include <asm/uaccess.h>

class [[nodiscard]] ktest_kernel_ds {
public:
	ktest_kernel_ds() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~ktest_kernel_ds() { set_fs(old_); }
	ktest_kernel_ds(const ktest_kernel_ds &) = delete;
	ktest_kernel_ds &operator=(const ktest_kernel_ds &) = delete;
private:
	mm_segment_t old_;
};
