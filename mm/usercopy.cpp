/*
 * Hardened user copies: the checks every variable-sized copy between kernel and user memory
 * passes first (null and wrapping pointers, stack frames, slab user-copy windows, kernel text),
 * the reports of a refused copy, and the "hardened_usercopy=" switch.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/kstrtox.h>
#include <quarn/jump_label.h>
#include <quarn/moduleparam.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/sched.h>
#include <quarn/usercopy.h>
#include <quarn/slab.h>
#include <quarn/zuru_def.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

/* Set at the late initcall when the boot switch turned the checks off. */
static DEFINE_STATIC_KEY_FALSE(bypass_usercopy_checks);
static bool enable_checks __initdata = true;

static const char *usercopy_kind(bool to_user) { return to_user ? "exposure" : "overwrite"; }
static const char *usercopy_dir(bool to_user) { return to_user ? "from" : "to"; }

void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
		   unsigned long len)
{
	WARN_ONCE(1, "Bad or missing usercopy whitelist? Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		  usercopy_kind(to_user), usercopy_dir(to_user), name ? name : "unknown?!",
		  detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
}

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
		    unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 usercopy_kind(to_user), usercopy_dir(to_user), name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

/* Whether [ptr, ptr + n) overlaps [low, high). */
static bool overlaps(unsigned long ptr, unsigned long n, unsigned long low, unsigned long high)
{
	return ptr < high && low < ptr + n;
}

/*
 * The frames from our caller's caller outwards (the caller being the check that a copy calls):
 * an object must lie wholly inside one frame's locals and arguments, past the saved frame
 * pointer and return address of the frame below. Never inlined, so that its own frame holds
 * the caller's frame pointer (frame pointers are always kept).
 */
noinline int check_stack_object(const void *obj, unsigned long len)
{
	const char *stack = (const char *)task_stack_page(current);
	const char *end = stack + THREAD_SIZE;
	const char *o = (const char *)obj;
	if (!stack || o + len <= stack || o >= end)
		return NOT_STACK;
	if (o < stack || o + len > end)
		return BAD_STACK;

	const char *oldframe = *(const char *const *)__builtin_frame_address(0);
	const char *frame = oldframe ? *(const char *const *)oldframe : nullptr;
	while (stack <= frame && frame < end) {
		if (o + len <= frame)
			return o >= oldframe + 2 * sizeof(void *) ? GOOD_FRAME : BAD_STACK;
		oldframe = frame;
		frame = *(const char *const *)frame;
	}
	return BAD_STACK;
}

bool usercopy_fallback = true;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "slab_common."
module_param(usercopy_fallback, bool, 0400);

/* The bytes of an object the allocator's own bookkeeping does not use. */
static unsigned long slab_usable_size(const struct kmem_cache *s)
{
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

/* The slab rule; fills *why and returns false on a refusal, warns (once) on a fallback. */
static bool heap_object_verdict(const void *ptr, unsigned long n, struct page *page, bool to_user,
				struct usercopy_refusal *why)
{
	const struct kmem_cache *s = page->slab_cache;
	unsigned long base = (unsigned long)page_address(page);
	unsigned long p = (unsigned long)ptr;
	if (p < base) {
		*why = { "ZURU object not in ZURU page?!", nullptr, 0, n };
		return false;
	}
	unsigned long offset = (p - base) % s->size;
	if ((s->flags & SLAB_DEBUG_FLAGS) && (s->flags & SLAB_RED_ZONE)) {
		if (offset < s->red_left_pad) {
			*why = { "ZURU object in left red zone", s->name, offset, n };
			return false;
		}
		offset -= s->red_left_pad;
	}
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return true;
	unsigned long usable = slab_usable_size(s);
	if (usercopy_fallback && offset <= usable && n <= usable - offset) {
		usercopy_warn("ZURU object", s->name, to_user, offset, n);
		return true;
	}
	*why = { "ZURU object", s->name, offset, n };
	return false;
}

void __check_heap_object(const void *ptr, unsigned long n, struct page *page, bool to_user)
{
	struct usercopy_refusal why;
	if (!heap_object_verdict(ptr, n, page, to_user, &why))
		usercopy_abort(why.name, why.detail, to_user, why.offset, why.len);
}

static bool kernel_text_verdict(unsigned long p, unsigned long n, struct usercopy_refusal *why)
{
	unsigned long text = (unsigned long)_stext, text_end = (unsigned long)_etext;
	if (overlaps(p, n, text, text_end)) {
		*why = { "kernel text", nullptr, p - text, n };
		return false;
	}
	/* The same bytes seen through the direct map. */
	unsigned long alias = (unsigned long)__va(__pa_symbol(text));
	if (alias == text)
		return true;
	if (overlaps(p, n, alias, alias + (text_end - text))) {
		*why = { "linear kernel text", nullptr, p - alias, n };
		return false;
	}
	return true;
}

/* The whole rule set; inline so that the stack walk starts at the caller's frame. */
static __always_inline bool object_verdict(const void *ptr, unsigned long n, bool to_user,
					   struct usercopy_refusal *why)
{
	unsigned long p = (unsigned long)ptr;
	if (n == 0)
		return true;
	if (p + n - 1 < p) {
		*why = { "wrapped address", nullptr, 0, p + n };
		return false;
	}
	if (p <= 16) {
		*why = { "null address", nullptr, p, n };
		return false;
	}
	switch (check_stack_object(ptr, n)) {
	case NOT_STACK:
		break;
	case GOOD_FRAME:
	case GOOD_STACK:
		return true;
	default:
		*why = { "process stack", nullptr, 0, n };
		return false;
	}
	if (virt_addr_valid(ptr)) {
		struct page *page = compound_head(virt_to_page(ptr));
		if (PageSlab(page) && !heap_object_verdict(ptr, n, page, to_user, why))
			return false;
	}
	return kernel_text_verdict(p, n, why);
}

noinline bool usercopy_check_verdict(const void *ptr, unsigned long n, bool to_user,
				     struct usercopy_refusal *why)
{
	return object_verdict(ptr, n, to_user, why);
}

noinline void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (static_branch_unlikely(&bypass_usercopy_checks))
		return;
	struct usercopy_refusal why;
	if (!object_verdict(ptr, n, to_user, &why))
		usercopy_abort(why.name, why.detail, to_user, why.offset, why.len);
}

static int __init parse_hardened_usercopy(char *str)
{
	bool v;
	if (str && !kstrtobool(str, &v))
		enable_checks = v;
	return 1;
}
__setup("hardened_usercopy=", parse_hardened_usercopy);

static int __init set_hardened_usercopy(void)
{
	if (!enable_checks)
		static_branch_enable(&bypass_usercopy_checks);
	return 1;
}
late_initcall(set_hardened_usercopy);
