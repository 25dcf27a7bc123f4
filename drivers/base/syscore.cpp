/* System-core operations, run in reverse registration order at suspend and shutdown, in order at resume. */
#include <quarn/kernel.h>
#include <quarn/syscore_ops.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/params.h>
#include <asm/irqflags.h>
#include <quarn/bug.h>
#include <quarn/init.h>

static LIST_HEAD(syscore_ops_list); /* guarded by syscore_ops_lock for changes */
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
	mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_del(&ops->node);
	mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
	struct syscore_ops *ops;
	int ret = 0;
	pr_debug("Checking wakeup interrupts\n");
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (void *)ops->suspend);
		ret = ops->suspend();
		if (ret)
			goto err_out;
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", (void *)ops->suspend);
	}
	return 0;
err_out:
	pr_err("PM: System core suspend callback %pS failed.\n", (void *)ops->suspend);
	for (struct list_head *pos = ops->node.next; pos != &syscore_ops_list; pos = pos->next) {
		struct syscore_ops *later = list_entry(pos, struct syscore_ops, node);
		if (later->resume)
			later->resume();
	}
	return ret;
}

void syscore_resume(void)
{
	struct syscore_ops *ops;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (void *)ops->resume);
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", (void *)ops->resume);
	}
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;
	mutex_lock(&syscore_ops_lock);
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (ops->shutdown) {
			if (initcall_debug)
				pr_info("PM: Calling %pS\n", (void *)ops->shutdown);
			ops->shutdown();
		}
	}
	mutex_unlock(&syscore_ops_lock);
}
