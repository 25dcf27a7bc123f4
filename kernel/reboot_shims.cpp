/* Stand-ins for what reboot(2) calls in areas not built yet. */
#include <quarn/kernel.h>
#include <quarn/pid_namespace.h>

/* Only the initial namespace exists to receive the command: the machine takes it. */
__weak int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	return 0;
}
