/*
 * Hardened user copies: the rules of the object check (null and wrapping pointers, stack
 * frames, slab user-copy windows with and without the fallback, kernel text), the report and
 * oops of a refused copy made through copy_to_user in a throwaway thread, and the fault-safe
 * probes and string copies.
 */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/delay.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/usercopy.h>
#include <quarn/vmalloc.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include "ktest_uaccess.h"
#include "text_log.h"

#define UC_FAIL(t, ...) ktest_fail(t, __FILE__, __LINE__, __VA_ARGS__)

/* The verdict for one copy: "allowed", else the refusal's name. */
static const char *verdict(const void *p, unsigned long n, bool to_user, struct usercopy_refusal *why)
{
	*why = {};
	return usercopy_check_verdict(p, n, to_user, why) ? "allowed" : why->name;
}

static void usercopy_pointer_rules(struct ktest *t)
{
	struct usercopy_refusal why;
	/* Nothing to copy is always allowed, even from null. */
	KEXPECT_STREQ(t, verdict(nullptr, 0, true, &why), "allowed");
	KEXPECT_STREQ(t, verdict((const void *)16, 1, true, &why), "null address");
	KEXPECT_EQ(t, why.offset, 16UL);
	KEXPECT_STREQ(t, verdict((const void *)1, 8, false, &why), "null address");
	KEXPECT_STREQ(t, verdict((const void *)0xfffffffffffffff0UL, 0x20, true, &why), "wrapped address");
	KEXPECT_EQ(t, why.offset, 0UL);
	KEXPECT_EQ(t, why.len, 0x10UL);

	/* Kernel text, through its own address and through the direct map. */
	KEXPECT_STREQ(t, verdict(_stext + 8, 16, true, &why), "kernel text");
	KEXPECT_EQ(t, why.offset, 8UL);
	KEXPECT_STREQ(t, verdict(_stext - 4, 8, true, &why), "kernel text");
	KEXPECT_STREQ(t, verdict(_etext - 1, 1, false, &why), "kernel text");
	char *alias = (char *)__va(__pa_symbol(_stext));
	if (alias != _stext) {
		KEXPECT_STREQ(t, verdict(alias + 0x100, 32, true, &why), "linear kernel text");
		KEXPECT_EQ(t, why.offset, 0x100UL);
	}
	/* Ordinary data is fine. */
	static char data[64];
	KEXPECT_STREQ(t, verdict(data, sizeof(data), true, &why), "allowed");
}

/* The stack verdict as a copy sees it: asked by a function that the buffer's owner called. */
static noinline int stack_verdict(const void *obj, unsigned long len)
{
	int r = check_stack_object(obj, len);
	__asm__ __volatile__("" ::: "memory"); /* not a tail call: this frame must stay */
	return r;
}

static void usercopy_stack_frames(struct ktest *t)
{
	char buf[64];
	memset(buf, 0, sizeof(buf));
	/* A buffer of this frame: inside one frame. */
	KEXPECT_EQ(t, stack_verdict(buf, sizeof(buf)), (int)GOOD_FRAME);
	KEXPECT_EQ(t, stack_verdict(buf + 8, 16), (int)GOOD_FRAME);
	/* Running over this frame's saved frame pointer and return address. */
	char *frame = (char *)__builtin_frame_address(0);
	KEXPECT_EQ(t, stack_verdict(buf, (unsigned long)(frame - buf) + 8), (int)BAD_STACK);
	/* A range starting inside the saved frame pointer is refused. */
	KEXPECT_EQ(t, stack_verdict(frame, 8), (int)BAD_STACK);
	/* Crossing either end of the task stack. */
	char *stack = (char *)task_stack_page(current);
	KEXPECT_EQ(t, stack_verdict(stack - 8, 16), (int)BAD_STACK);
	KEXPECT_EQ(t, stack_verdict(stack + THREAD_SIZE - 8, 16), (int)BAD_STACK);
	/* Not on the stack at all. */
	static char data[16];
	KEXPECT_EQ(t, stack_verdict(data, sizeof(data)), (int)NOT_STACK);
	KEXPECT_EQ(t, stack_verdict(stack + THREAD_SIZE, 16), (int)NOT_STACK);

	struct usercopy_refusal why;
	KEXPECT_STREQ(t, verdict(buf, sizeof(buf), true, &why), "allowed");
	KEXPECT_STREQ(t, verdict(stack - 8, 16, true, &why), "process stack");
}

static void usercopy_slab_windows(struct ktest *t)
{
	struct usercopy_refusal why;
	/* kmalloc objects are copyable whole: 40 bytes from offset 8 of a 64-byte object. */
	char *k = (char *)kmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, k != nullptr);
	KEXPECT_STREQ(t, verdict(k + 8, 40, true, &why), "allowed");
	KEXPECT_STREQ(t, verdict(k, 64, false, &why), "allowed");
	kfree(k);

	/* A cache that whitelists bytes 16 to 31 of its 64-byte objects. */
	struct kmem_cache *c = kmem_cache_create_usercopy("uc_window", 64, 0, 0, 16, 16, nullptr);
	KASSERT_TRUE(t, c != nullptr);
	char *o = (char *)kmem_cache_alloc(c, GFP_KERNEL);
	KASSERT_TRUE(t, o != nullptr);
	bool fallback = usercopy_fallback;
	usercopy_fallback = false;
	struct {
		unsigned long off, len;
		bool allowed;
	} cases[] = {
		{ 16, 16, true }, { 20, 4, true }, { 31, 1, true },
		{ 8, 8, false },  { 15, 2, false }, { 16, 17, false }, { 31, 2, false },
	};
	for (auto &c2 : cases) {
		const char *v = verdict(o + c2.off, c2.len, true, &why);
		if (c2.allowed) {
			if (strcmp(v, "allowed"))
				UC_FAIL(t, "offset %lu size %lu refused as %s", c2.off, c2.len, v);
		} else if (strcmp(v, "ZURU object") || !why.detail || strcmp(why.detail, "uc_window") ||
			   why.offset != c2.off || why.len != c2.len) {
			UC_FAIL(t, "offset %lu size %lu: %s", c2.off, c2.len, v);
		}
	}

	/* With the fallback, a copy outside the window but inside the object warns once. */
	usercopy_fallback = true;
	ktest_expect_warnings(t, "mm/usercopy.cpp", 1);
	int warned = text_log_count("Bad or missing usercopy whitelist?");
	KEXPECT_STREQ(t, verdict(o + 8, 8, true, &why), "allowed");
	KEXPECT_STREQ(t, verdict(o + 40, 24, false, &why), "allowed");
	KEXPECT_EQ(t, text_log_count("Bad or missing usercopy whitelist? Kernel memory exposure attempt detected from ZURU object 'uc_window' (offset 8, size 8)!"),
		   warned + 1);
	KEXPECT_EQ(t, text_log_count("Bad or missing usercopy whitelist?"), warned + 1);
	/* Past the object's end even the fallback refuses. */
	KEXPECT_STREQ(t, verdict(o + 40, PAGE_SIZE, true, &why), "ZURU object");
	usercopy_fallback = fallback;

	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
}

/* --- a refused copy stops the task before anything is copied ------------------------------ */

/* A constructor keeps the test caches from being merged into a whitelisted one. */
static void uc_ctor(void *obj) { (void)obj; }

static struct kmem_cache *abort_cache;
static char *abort_object;
static volatile int abort_copied;

static int usercopy_abort_thread(void *arg)
{
	/* A user address that is never reached: the check comes first. */
	unsigned long n = (unsigned long)arg;
	if (copy_to_user(user_ptr<void>(0x10000UL), abort_object + 8, n))
		abort_copied = -1;
	abort_copied = 1;
	return 0;
}

static void usercopy_refusal_stops_the_copy(struct ktest *t)
{
	abort_cache = kmem_cache_create_usercopy("uc_secret", 128, 0, 0, 0, 0, uc_ctor);
	KASSERT_TRUE(t, abort_cache != nullptr);
	abort_object = (char *)kmem_cache_alloc(abort_cache, GFP_KERNEL);
	KASSERT_TRUE(t, abort_object != nullptr);
	bool fallback = usercopy_fallback;
	usercopy_fallback = false;
	abort_copied = 0;

	ktest_expect_reports(t, "BUG", "kernel BUG at mm/usercopy.cpp", 1);
	const char *line = "usercopy: Kernel memory exposure attempt detected from ZURU object 'uc_secret' (offset 8, size 64)!";
	int before = text_log_count(line);
	struct task_struct *p = kthread_create(usercopy_abort_thread, (void *)64UL, "uc-abort");
	KASSERT_FALSE(t, IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	for (int i = 0; i < 500 && !READ_ONCE(p->exit_state); i++)
		msleep(10);
	KEXPECT_NE(t, READ_ONCE(p->exit_state), 0);
	/* The oops ended the thread inside the check: the copy never ran. */
	KEXPECT_EQ(t, abort_copied, 0);
	KEXPECT_EQ(t, text_log_count(line), before + 1);
	put_task_struct(p);

	usercopy_fallback = fallback;
	kmem_cache_free(abort_cache, abort_object);
	kmem_cache_destroy(abort_cache);
}

/* --- probes --------------------------------------------------------------------------------- */

static void usercopy_probes(struct ktest *t)
{
	static const char src[] = "probe me";
	char dst[16];
	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(t, __probe_kernel_read(dst, src, sizeof(src)), 0L);
	KEXPECT_STREQ(t, dst, "probe me");
	KEXPECT_EQ(t, probe_kernel_write(dst, "other", 6), 0L);
	KEXPECT_STREQ(t, dst, "other");

	/* Unmapped and non-canonical kernel addresses fail without an oops. */
	void *area = vmalloc(PAGE_SIZE);
	KASSERT_TRUE(t, area != nullptr);
	char *guard = (char *)area + PAGE_SIZE;
	KEXPECT_EQ(t, __probe_kernel_read(dst, guard, 8), -EFAULT);
	KEXPECT_EQ(t, __probe_kernel_read(dst, (char *)area + PAGE_SIZE - 4, 8), -EFAULT);
	KEXPECT_EQ(t, __probe_kernel_write(guard, src, 8), -EFAULT);
	unsigned long bad = ktest_fault_boundary();
	if (bad)
		KEXPECT_EQ(t, probe_kernel_read(dst, (const void *)bad, 8), -EFAULT);
	vfree(area);

	/* User probes refuse ranges past the user limit without touching memory. */
	KEXPECT_EQ(t, __probe_user_read(dst, user_ptr<const void>(0x7ffffffff001UL - 8), 8), -EFAULT);
	KEXPECT_EQ(t, probe_user_write(user_ptr<void>(0x7ffffffff000UL - 4), src, 8), -EFAULT);
	KEXPECT_EQ(t, __probe_user_read(dst, user_ptr<const void>(~0UL - 2), 8), -EFAULT);
	/* Nothing mapped at the bottom of user space. */
	KEXPECT_EQ(t, probe_user_read(dst, user_ptr<const void>(0x1000UL), 8), -EFAULT);
}

static void usercopy_unsafe_strings(struct ktest *t)
{
	char dst[16];
	struct {
		const char *src;
		long count;
		long ret;
		const char *result;
	} cases[] = {
		{ "abc", 8, 4, "abc" },
		{ "abcdef", 4, 4, "abc" },
		{ "", 8, 1, "" },
		{ "abc", 1, 1, "" },
	};
	for (auto &c : cases) {
		memset(dst, 'x', sizeof(dst));
		long r = strncpy_from_unsafe(dst, c.src, c.count);
		if (r != c.ret || strcmp(dst, c.result))
			UC_FAIL(t, "kernel \"%s\" count %ld: %ld \"%s\"", c.src, c.count, r, dst);
	}
	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(t, strncpy_from_unsafe(dst, "abc", 0), 0L);
	KEXPECT_EQ(t, dst[0], 'x');
	KEXPECT_EQ(t, strncpy_from_unsafe(dst, (const void *)0xdead000000000000UL, 8), (long)-EFAULT);
	KEXPECT_EQ(t, dst[0], '\0');

	/* The user variants, with kernel strings standing in for user memory. */
	ktest_kernel_ds ds;
	struct {
		const char *src;
		long count;
		long ret;
		const char *result;
	} ucases[] = {
		{ "abc", 8, 4, "abc" },
		{ "abcdef", 4, 4, "abc" },
		{ "", 8, 0, "" },
	};
	for (auto &c : ucases) {
		memset(dst, 'x', sizeof(dst));
		long r = strncpy_from_unsafe_user(dst, user_ptr<const void>((unsigned long)c.src), c.count);
		if (r != c.ret || strcmp(dst, c.result))
			UC_FAIL(t, "user \"%s\" count %ld: %ld \"%s\"", c.src, c.count, r, dst);
	}
	KEXPECT_EQ(t, strnlen_unsafe_user(user_ptr<const void>((unsigned long)"abc"), 8), 4L);
	KEXPECT_GT(t, strnlen_unsafe_user(user_ptr<const void>((unsigned long)"abcdef"), 4), 4L);
	unsigned long bad = ktest_fault_boundary();
	if (bad)
		KEXPECT_EQ(t, strnlen_unsafe_user(user_ptr<const void>(bad), 8), 0L);
}

KTEST_SUITE(usercopy, KTEST_CASE(usercopy_pointer_rules), KTEST_CASE(usercopy_stack_frames),
	    KTEST_CASE(usercopy_slab_windows), KTEST_CASE(usercopy_refusal_stops_the_copy),
	    KTEST_CASE(usercopy_probes), KTEST_CASE(usercopy_unsafe_strings));

/* Booted with "hardened_usercopy=off": the same refused copy passes the check. */
static void usercopy_switched_off(struct ktest *t)
{
	__check_object_size((const void *)16, 1, true);
	__check_object_size(_stext, 64, true);
	KEXPECT_TRUE(t, true);
}

KTEST_SUITE(usercopy_off, KTEST_CASE(usercopy_switched_off));
