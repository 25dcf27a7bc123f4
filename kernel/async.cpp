/*
 * Asynchronous function calls: scheduled calls run on the unbound workqueue; cookies, handed
 * out in increasing order, let callers wait for every call scheduled before a point.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/async.h>
#include <quarn/workqueue.h>
#include <quarn/slab.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/params.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/timekeeping.h>
#include "workqueue_internal.h"

/* Beyond this many pending entries new calls run at once in the caller. */
#define MAX_WORK 32768

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_global_pending); /* entries of registered domains; async_lock */
static ASYNC_DOMAIN(async_dfl_domain);
static DEFINE_SPINLOCK(async_lock); /* both kinds of list and next_cookie; taken with interrupts off */
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;
static atomic_t async_fail_next_alloc;

void async_inject_alloc_failure(void)
{
	atomic_set(&async_fail_next_alloc, 1);
}

static bool async_debug(void)
{
	return initcall_debug && system_state < SYSTEM_RUNNING;
}

/* Lowest cookie still pending in `domain` (all registered domains for none). */
static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct async_entry *first = nullptr;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (domain) {
		if (!list_empty(&domain->pending))
			first = list_first_entry(&domain->pending, struct async_entry, domain_list);
	} else {
		if (!list_empty(&async_global_pending))
			first = list_first_entry(&async_global_pending, struct async_entry, global_list);
	}
	if (first)
		ret = first->cookie;
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

static void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	unsigned long flags;
	ktime_t calltime = 0;

	if (async_debug()) {
		pr_debug("calling  %lli_%pS @ %i\n", (long long)entry->cookie, (void *)entry->func,
			 task_pid_nr(current));
		calltime = ktime_get();
	}
	entry->func(entry->data, entry->cookie);
	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), calltime);

		pr_debug("initcall %lli_%pS returned 0 after %lld usecs\n", (long long)entry->cookie,
			 (void *)entry->func, (long long)(ktime_to_ns(delta) >> 10));
	}

	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up_all(&async_done);
}

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	struct async_entry *entry = nullptr;
	unsigned long flags;
	async_cookie_t newcookie;

	if (!atomic_xchg(&async_fail_next_alloc, 0))
		entry = (struct async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);

	/* Out of memory or too much pending: run it here, in order with nothing. */
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		func(data, newcookie);
		return newcookie;
	}

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	current->flags |= PF_USED_ASYNC;

	queue_work_node(node, system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	ktime_t starttime = 0;

	if (async_debug()) {
		pr_debug("async_waiting @ %i\n", task_pid_nr(current));
		starttime = ktime_get();
	}
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), starttime);

		pr_debug("async_continuing @ %i after %lli usec\n", task_pid_nr(current),
			 (long long)(ktime_to_ns(delta) >> 10));
	}
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_full(void)
{
	async_synchronize_full_domain(nullptr);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_unregister_domain(struct async_domain *domain)
{
	spin_lock_irq(&async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irq(&async_lock);
}

bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_func == async_run_entry_fn;
}
