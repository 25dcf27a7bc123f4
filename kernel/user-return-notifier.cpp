/*
 * User-return notifiers. The list is per CPU and touched only from its CPU with preemption
 * disabled; the task flag that makes the return path fire them is set before a notifier is
 * linked and cleared only when the list is found empty.
 */
#include <quarn/kernel.h>
#include <quarn/user-return-notifier.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/sched.h>

static DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

void user_return_notifier_register(struct user_return_notifier *urn)
{
	set_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
	hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}

void user_return_notifier_unregister(struct user_return_notifier *urn)
{
	__hlist_del(&urn->link);
	urn->link.next = (struct hlist_node *)LIST_POISON1;
	urn->link.pprev = (struct hlist_node **)LIST_POISON2;
	if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
		clear_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
}

/* A notifier may unregister itself: its successor is read before it runs. */
void fire_user_return_notifiers(void)
{
	struct user_return_notifier *urn;
	struct hlist_node *tmp;

	preempt_disable();
	hlist_for_each_entry_safe(urn, tmp, this_cpu_ptr(&return_notifier_list), link)
		urn->on_user_return(urn);
	preempt_enable();
}
