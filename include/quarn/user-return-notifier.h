/*
 * User-return notifiers: per-CPU callbacks run just before the current task returns to user
 * mode (a hypervisor restores host state lazily this way). Register and unregister from the
 * CPU whose list is meant, with preemption disabled.
 */
#pragma once
#include <quarn/list.h>

struct user_return_notifier {
	void (*on_user_return)(struct user_return_notifier *urn);
	struct hlist_node link;
};

void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
void fire_user_return_notifiers(void);
