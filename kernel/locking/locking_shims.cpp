/* Placeholders for what the lock slow paths need from other subsystems (weak: owners replace them). */
#include <quarn/kernel.h>

/* Until soft and hard interrupt accounting exists, code runs in task context. */
__weak int preempt_count(void)
{
	return 0;
}
