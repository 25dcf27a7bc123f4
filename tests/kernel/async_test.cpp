/*
 * Asynchronous calls: cookie order, waiting for lower cookies only, exclusive domains, and the
 * synchronous fallback when an entry cannot be allocated.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/completion.h>
#include <quarn/async.h>

struct acall {
	struct completion release;
	bool hold;
	bool done;
	bool was_async;
	async_cookie_t cookie;
};

static void acall_fn(void *data, async_cookie_t cookie)
{
	struct acall *a = (struct acall *)data;

	a->cookie = cookie;
	a->was_async = current_is_async();
	if (a->hold)
		wait_for_completion(&a->release);
	WRITE_ONCE(a->done, true);
}

static void acall_init(struct acall *a, bool hold)
{
	init_completion(&a->release);
	a->hold = hold;
	a->done = false;
	a->was_async = false;
	a->cookie = 0;
}

static void async_cookies_and_waiting(struct ktest *t)
{
	struct acall a, b;

	/* Nothing pending: every wait returns at once. */
	async_synchronize_full();

	acall_init(&a, false);
	acall_init(&b, true);
	async_cookie_t ca = async_schedule(acall_fn, &a);
	async_cookie_t cb = async_schedule(acall_fn, &b);
	KEXPECT_GT(t, cb, ca);

	/* Waiting for cb needs only the entries below it (a), not b itself. */
	async_synchronize_cookie(cb);
	KEXPECT_TRUE(t, READ_ONCE(a.done));
	KEXPECT_FALSE(t, READ_ONCE(b.done));
	KEXPECT_TRUE(t, a.was_async);
	KEXPECT_EQ(t, a.cookie, ca);

	complete(&b.release);
	async_synchronize_full();
	KEXPECT_TRUE(t, READ_ONCE(b.done));
	KEXPECT_FALSE(t, current_is_async());
}

static void async_exclusive_domain(struct ktest *t)
{
	static ASYNC_DOMAIN_EXCLUSIVE(private_domain);
	struct acall a;

	acall_init(&a, true);
	async_schedule_domain(acall_fn, &a, &private_domain);
	/* The full wait ignores an unregistered domain... */
	async_synchronize_full();
	KEXPECT_FALSE(t, READ_ONCE(a.done));
	/* ...its own wait does not. */
	complete(&a.release);
	async_synchronize_full_domain(&private_domain);
	KEXPECT_TRUE(t, READ_ONCE(a.done));
}

static void async_runs_inline_without_memory(struct ktest *t)
{
	struct acall a, b;

	acall_init(&a, false);
	acall_init(&b, false);
	async_cookie_t c1 = async_schedule(acall_fn, &a);
	async_synchronize_full();
	async_inject_alloc_failure();
	async_cookie_t c2 = async_schedule(acall_fn, &b);
	/* It ran before returning, in the caller, and still took the next cookie. */
	KEXPECT_TRUE(t, b.done);
	KEXPECT_FALSE(t, b.was_async);
	KEXPECT_EQ(t, c2, c1 + 1);
	KEXPECT_EQ(t, b.cookie, c2);
}

KTEST_SUITE(async, KTEST_CASE(async_cookies_and_waiting), KTEST_CASE(async_exclusive_domain),
	    KTEST_CASE(async_runs_inline_without_memory));
