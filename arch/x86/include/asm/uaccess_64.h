/*
 * 64-bit bulk user copies. The generic copy is chosen once at boot by patching every call
 * site: the unrolled loop by default, REP MOVSQ with fast strings, REP MOVSB with enhanced
 * fast strings. All return the number of bytes not copied, exact to the byte.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

/* Custom convention: RDI destination, RSI source, EDX length; EAX bytes left. No range check. */
extern "C" {
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned int len);
unsigned long copy_user_generic_string(void *to, const void *from, unsigned int len);
unsigned long copy_user_enhanced_fast_string(void *to, const void *from, unsigned int len);
}

static __always_inline unsigned long copy_user_generic(void *to, const void *from, unsigned int len)
{
	unsigned long ret;
	register unsigned long sp asm("rsp");
	alternative_call_2(copy_user_generic_unrolled, copy_user_generic_string,
			   X86_FEATURE_REP_GOOD, copy_user_enhanced_fast_string, X86_FEATURE_ERMS,
			   ASM_OUTPUT2("=a"(ret), "=D"(to), "=S"(from), "=d"(len), "+r"(sp)),
			   "1"(to), "2"(from), "3"(len)
			   : "memory", "rcx", "r8", "r9", "r10", "r11", "cc");
	return ret;
}

unsigned long __clear_user(user_ptr<void> addr, unsigned long size);
unsigned long clear_user(user_ptr<void> to, unsigned long n);
int check_zeroed_user(user_ptr<const void> from, size_t size);
long strncpy_from_user(char *dst, user_ptr<const char> src, long count);
long strnlen_user(user_ptr<const char> str, long count);
