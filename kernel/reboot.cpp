/*
 * The machine-independent path to restart, halt or power off: reboot notifiers, restart
 * handlers, the kernel_* entry points, emergency_restart and the "reboot=" option.
 *
 * The reboot(2) system call, Ctrl-Alt-Del and the orderly variants that start a user program
 * first need processes, signals and work queues; they join when those exist.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/reboot.h>
#include <quarn/notifier.h>
#include <quarn/kmsg_dump.h>
#include <quarn/cpumask.h>
#include <quarn/cpu.h>
#include <quarn/sched.h>
#include <quarn/ctype.h>
#include <quarn/string.h>
#include <quarn/umh.h>
#include <quarn/device.h>
#include <quarn/syscore_ops.h>
#include <uapi/quarn/reboot.h>
#include <quarn/syscalls.h>
#include <quarn/mutex.h>
#include <quarn/capability.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/sched/task.h>
#include <asm/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1; /* no "reboot=" option given: machine quirks may choose the method */
int reboot_cpu;
int reboot_force;
int C_A_D = 1;

void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

/* Called by the machine's restart method: the handlers reset the machine in priority order. */
void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

/*
 * Binds the current task, for good, to `reboot_cpu` (the first online CPU if that one is off
 * line): CPU hot-plug stays forbidden and the task's affinity can no longer be changed.
 */
void migrate_to_reboot_cpu(void)
{
	int cpu = reboot_cpu;

	cpu_hotplug_disable();
	if (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpu_online((unsigned int)cpu))
		cpu = (int)cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	(void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}

void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(cmd);
	/* Every restart method failed: nothing is left but to stop here. */
	for (;;)
		machine_halt();
}

static void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list,
				     state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
	for (;;)
		machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
}

/* --- the "reboot=" option ------------------------------------------------------------------ */

/*
 * A CPU number with automatic base detection, saturating instead of wrapping: a huge number must
 * be refused as too large, never wrap around to a small, valid-looking CPU.
 */
static u64 parse_reboot_cpu(const char *s)
{
	unsigned int base = 10;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
		base = 16;
		s += 2;
	} else if (s[0] == '0') {
		base = 8;
	}
	u64 v = 0;
	for (;; s++) {
		unsigned int d;
		if (isdigit(*s))
			d = *s - '0';
		else if (isxdigit(*s))
			d = _tolower(*s) - 'a' + 10;
		else
			break;
		if (d >= base)
			break;
		if (v > (U64_MAX - d) / base)
			return U64_MAX;
		v = v * base + d;
	}
	return v;
}

int reboot_setup(char *str)
{
	for (;;) {
		enum reboot_mode *mode;

		/* Any option overrides the machine quirk tables. */
		reboot_default = 0;

		if (!strncmp(str, "panic_", 6)) {
			mode = &panic_reboot_mode;
			str += 6;
		} else {
			mode = &reboot_mode;
		}

		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;
		case 'c':
			*mode = REBOOT_COLD;
			break;
		case 'h':
			*mode = REBOOT_HARD;
			break;
		case 's': {
			u64 cpu = reboot_cpu;
			if (isdigit(str[1]))
				cpu = parse_reboot_cpu(str + 1);
			else if (str[1] == 'm' && str[2] == 'p' && isdigit(str[3]))
				cpu = parse_reboot_cpu(str + 3);
			else
				*mode = REBOOT_SOFT;
			/* Compared in 64 bits before it is stored in an int. */
			unsigned int possible = num_possible_cpus();
			if (cpu >= possible) {
				pr_err("Ignoring the CPU number in reboot= option. CPU %llu exceeds possible cpu number %u\n",
				       (unsigned long long)cpu, possible);
				cpu = 0;
			}
			reboot_cpu = (int)cpu;
			break;
		}
		case 'g':
			*mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}

		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}

static int __init reboot_setup_option(char *str)
{
	return reboot_setup(str);
}
__setup("reboot=", reboot_setup_option);

/* --- reboot(2) ------------------------------------------------------------------------------ */

static DEFINE_MUTEX(reboot_mutex);

static long do_reboot(int magic1, int magic2, unsigned int cmd, user_ptr<void> arg)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);

	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != REBOOT_MAGIC1 ||
	    ((unsigned int)magic2 != REBOOT_MAGIC2 && (unsigned int)magic2 != REBOOT_MAGIC2A &&
	     (unsigned int)magic2 != REBOOT_MAGIC2B && (unsigned int)magic2 != REBOOT_MAGIC2C))
		return -EINVAL;

	/* A child namespace's init takes the command instead of the machine. */
	int ret = reboot_pid_ns(pid_ns, (int)cmd);
	if (ret)
		return ret;

	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	mutex_lock(&reboot_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		mutex_unlock(&reboot_mutex);
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		mutex_unlock(&reboot_mutex);
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		char buffer[256];
		long n = strncpy_from_user(buffer, user_ptr<const char>(arg.addr()), sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	default:
		/* No kexec image and no hibernation in this kernel. */
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&reboot_mutex);
	return ret;
}

SYSCALL_ENTRY64(__x64_sys_reboot, do_reboot)
SYSCALL_ENTRY32(__ia32_sys_reboot, do_reboot)
