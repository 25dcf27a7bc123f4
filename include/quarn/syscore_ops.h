/* System-core operations: callbacks for state that no device holds, run at suspend, resume and shutdown. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);
