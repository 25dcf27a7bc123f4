/*
 * Atomic operations on a user futex word: compare-and-exchange and the wake-op arithmetic.
 * Each runs with page faults disabled by its caller: a fault returns -EFAULT at once.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/user_ptr.h>
#include <asm/asm.h>
#include <asm/smap.h>
#include <asm/uaccess.h>
#include <uapi/quarn/futex.h>

/* *uval = the word's old value; 0 or -EFAULT. The exchange happened when *uval == oldval. */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, user_ptr<u32> uaddr, u32 oldval, u32 newval)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int ret = 0;
	u32 *ptr = reinterpret_cast<u32 *>(uaddr.addr());
	stac();
	__asm__ __volatile__("1:	lock cmpxchgl %3, %2\n"
			     "2:\n"
			     "	.pushsection .fixup,\"ax\"\n"
			     "3:	movl %5, %0\n"
			     "	jmp 2b\n"
			     "	.popsection\n" _ASM_EXTABLE_UA(1b, 3b)
			     : "+r"(ret), "+a"(oldval), "+m"(*ptr)
			     : "r"(newval), "m"(*ptr), "i"(-EFAULT)
			     : "memory");
	clac();
	*uval = oldval;
	return ret;
}

/* Applies op with oparg to the word and returns its old value in *oval; 0, -EFAULT or -ENOSYS. */
static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, user_ptr<u32> uaddr)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	u32 old, n;
	for (;;) {
		int r = 0;
		u32 *ptr = reinterpret_cast<u32 *>(uaddr.addr());
		stac();
		__asm__ __volatile__("1:	movl %2, %1\n"
				     "2:\n"
				     "	.pushsection .fixup,\"ax\"\n"
				     "3:	movl %3, %0\n"
				     "	jmp 2b\n"
				     "	.popsection\n" _ASM_EXTABLE_UA(1b, 3b)
				     : "+r"(r), "=r"(old)
				     : "m"(*ptr), "i"(-EFAULT)
				     : "memory");
		clac();
		if (r)
			return r;
		switch (op) {
		case FUTEX_OP_SET: n = oparg; break;
		case FUTEX_OP_ADD: n = old + oparg; break;
		case FUTEX_OP_OR: n = old | oparg; break;
		case FUTEX_OP_ANDN: n = old & ~oparg; break;
		case FUTEX_OP_XOR: n = old ^ oparg; break;
		default: return -ENOSYS;
		}
		u32 cur;
		r = futex_atomic_cmpxchg_inatomic(&cur, uaddr, old, n);
		if (r)
			return r;
		if (cur == old)
			break;
	}
	*oval = (int)old;
	return 0;
}
