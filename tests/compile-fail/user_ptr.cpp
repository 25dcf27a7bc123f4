/*
 * Misuses of a user pointer that must not compile. Each case is built on its own with
 * -DUPTR_CASE_<name> (tests/compile_fail.tests.cmake); with no case defined the file is the
 * correct use and must compile, so a failing case cannot pass through an unrelated error.
 */
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

struct rec {
	int a;
	long b;
};

long use(user_ptr<struct rec> ur, user_ptr<const int> ui, int *kp);
long use(user_ptr<struct rec> ur, user_ptr<const int> ui, int *kp)
{
	struct rec r;
	int v = 0;
	long ret = 0;

	/* The correct forms: copies, fixed-size accesses, members, arithmetic, checks. */
	if (copy_from_user(&r, ur, sizeof(r)) || get_user(v, ui) ||
	    put_user(v, user_member(ur, a)) || !access_ok(ui + 1, sizeof(int)))
		return -EFAULT;
	user_ptr<const void> any = ui;
	ret += (long)any.addr() + r.b + v + *kp;

#if defined(UPTR_CASE_deref)
	ret += *ui;
#elif defined(UPTR_CASE_arrow)
	ret += ur->b;
#elif defined(UPTR_CASE_subscript)
	ret += ui[1];
#elif defined(UPTR_CASE_to_kernel_pointer)
	const int *k = ui;
	ret += *k;
#elif defined(UPTR_CASE_cast_to_kernel_pointer)
	ret += *(const int *)ui;
#elif defined(UPTR_CASE_kernel_pointer_as_user)
	ret += (long)copy_from_user(&r, kp, sizeof(r));
#elif defined(UPTR_CASE_get_user_kernel_pointer)
	ret += get_user(v, kp);
#elif defined(UPTR_CASE_unrelated_type)
	user_ptr<const long> l = ui;
	ret += (long)l.addr();
#elif defined(UPTR_CASE_drop_const)
	user_ptr<int> w = ui;
	ret += (long)w.addr();
#elif defined(UPTR_CASE_from_integer)
	user_ptr<int> w = 0x1000UL;
	ret += (long)w.addr();
#endif
	return ret;
}
