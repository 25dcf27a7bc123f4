/*
 * Capabilities and secure computing as a process sees them: capget/capset with their version
 * handling and refusals, strict mode, and filters whose errno, kill and trap actions end or
 * answer a call, inherited by children; malformed and unprivileged attachments are refused.
 * Every change of state happens in a child of the case, which the case then judges.
 */
#include "../rt/rt.h"
#include <quarn/capability.h>
#include <quarn/seccomp.h>
#include <quarn/prctl.h>

enum : int { RT_SIGSYS = 31 };

/* The classic-filter records as seccomp(2) reads them. */
struct sock_filter {
	uint16_t code;
	uint8_t jt;
	uint8_t jf;
	uint32_t k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};
static_assert(sizeof(struct sock_filter) == 8 && sizeof(struct sock_fprog) == 16);

enum : uint16_t {
	LD_W_ABS = 0x20, JEQ_K = 0x15, RET_K = 0x06, LD_H_ABS = 0x28,
};

static long capget(struct __user_cap_header_struct *h, struct __user_cap_data_struct *d)
{
	return rt_syscall(__NR_capget, (long)h, (long)d);
}
static long capset(struct __user_cap_header_struct *h, const struct __user_cap_data_struct *d)
{
	return rt_syscall(__NR_capset, (long)h, (long)d);
}
static long seccomp(unsigned int op, unsigned int flags, const void *args)
{
	return rt_syscall(__NR_seccomp, op, flags, (long)args);
}
static long prctl(long option, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
	return rt_syscall(__NR_prctl, option, a2, a3, a4, a5);
}

/* Runs fn in a child and returns its wait status. */
static int in_child(void (*fn)())
{
	long pid = rt_fork();
	if (pid == 0) {
		fn();
		rt_exit(0);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

/* A filter that answers getpid with `action` and allows the rest. */
static long install_getpid_filter(uint32_t action, unsigned int flags = 0)
{
	static struct sock_filter prog[4];
	prog[0] = { LD_W_ABS, 0, 0, 0 };                   /* seccomp_data.nr */
	prog[1] = { JEQ_K, 0, 1, __NR_getpid };
	prog[2] = { RET_K, 0, 0, action };
	prog[3] = { RET_K, 0, 0, SECCOMP_RET_ALLOW };
	struct sock_fprog fprog = { 4, prog };
	return seccomp(SECCOMP_SET_MODE_FILTER, flags, &fprog);
}

UCASE(security, capget_version_probe)
{
	struct __user_cap_header_struct hdr = { 0, 0 };
	struct __user_cap_data_struct data[2];

	/* A probe without data learns the preferred version. */
	UCHECK_EQ(capget(&hdr, nullptr), 0);
	UCHECK_EQ(hdr.version, _QUARN_CAPABILITY_VERSION_3);
	hdr.version = 0;
	UCHECK_EQ(capget(&hdr, data), -EINVAL);
	UCHECK_EQ(hdr.version, _QUARN_CAPABILITY_VERSION_3);

	hdr.pid = -1;
	UCHECK_EQ(capget(&hdr, data), -EINVAL);
	hdr.pid = 0x3ffffff0;
	UCHECK_EQ(capget(&hdr, data), -ESRCH);

	/* Version 1 writes one element only. */
	memset(data, 0x5a, sizeof(data));
	hdr = { _QUARN_CAPABILITY_VERSION_1, 0 };
	UCHECK_EQ(capget(&hdr, data), 0);
	UCHECK_EQ(data[1].effective, 0x5a5a5a5a);
}

UCASE(security, capset_refusals)
{
	int status = in_child([] {
		struct __user_cap_header_struct hdr = { _QUARN_CAPABILITY_VERSION_3, 0 };
		struct __user_cap_data_struct data[2] = {};
		UCHECK_EQ(capget(&hdr, data), 0);

		/* Only the calling thread's own sets. */
		hdr.pid = (int)rt_getpid() + 1000;
		UCHECK_EQ(capset(&hdr, data), -EPERM);
		hdr.pid = 0;

		/* Drop CAP_KILL from all sets, then try to take it back. */
		data[0].effective &= ~(1U << CAP_KILL);
		data[0].permitted &= ~(1U << CAP_KILL);
		data[0].inheritable = 0;
		data[1].inheritable = 0;
		UCHECK_EQ(capset(&hdr, data), 0);
		data[0].permitted |= 1U << CAP_KILL;
		UCHECK_EQ(capset(&hdr, data), -EPERM);
		/* Effective beyond permitted. */
		data[0].permitted &= ~(1U << CAP_KILL);
		data[0].effective |= 1U << CAP_KILL;
		UCHECK_EQ(capset(&hdr, data), -EPERM);

		/* An unknown version is refused and answered. */
		hdr.version = 0x1;
		UCHECK_EQ(capset(&hdr, data), -EINVAL);
		UCHECK_EQ(hdr.version, _QUARN_CAPABILITY_VERSION_3);

		/* Version 1 sets clear capabilities 32-37. */
		hdr = { _QUARN_CAPABILITY_VERSION_3, 0 };
		UCHECK_EQ(capget(&hdr, data), 0);
		UCHECK(data[1].permitted != 0);
		hdr.version = _QUARN_CAPABILITY_VERSION_1;
		UCHECK_EQ(capset(&hdr, data), 0);
		hdr.version = _QUARN_CAPABILITY_VERSION_3;
		UCHECK_EQ(capget(&hdr, data), 0);
		UCHECK_EQ(data[1].permitted, 0);
		UCHECK_EQ(data[1].effective, 0);
	});
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(security, seccomp_strict_mode)
{
	int status = in_child([] {
		UCHECK_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT), 0);
		/* write is allowed... */
		rt_write(1, "", 0);
		/* ...getpid is not: the thread is killed. */
		rt_getpid();
		rt_exit(7);
	});
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}

UCASE(security, seccomp_queries)
{
	uint32_t action = SECCOMP_RET_LOG;
	UCHECK_EQ(seccomp(SECCOMP_GET_ACTION_AVAIL, 0, &action), 0);
	action = 0x00010000;
	UCHECK_EQ(seccomp(SECCOMP_GET_ACTION_AVAIL, 0, &action), -EOPNOTSUPP);
	UCHECK_EQ(seccomp(SECCOMP_GET_ACTION_AVAIL, 1, &action), -EINVAL);
	struct seccomp_notif_sizes sizes = {};
	UCHECK_EQ(seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes), 0);
	UCHECK_EQ(sizes.seccomp_notif, 80);
	UCHECK_EQ(sizes.seccomp_notif_resp, 24);
	UCHECK_EQ(sizes.seccomp_data, 64);
	UCHECK_EQ(seccomp(9, 0, nullptr), -EINVAL);
	UCHECK_EQ(seccomp(SECCOMP_SET_MODE_STRICT, 0, &sizes), -EINVAL);
	UCHECK_EQ(prctl(PR_GET_SECCOMP), SECCOMP_MODE_DISABLED);
}

UCASE(security, seccomp_errno_action)
{
	int status = in_child([] {
		UCHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1), 0);
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ERRNO | 5), 0);
		UCHECK_EQ(prctl(PR_GET_SECCOMP), SECCOMP_MODE_FILTER);
		UCHECK_EQ(rt_getpid(), -5);
		/* A later filter with a larger errno: data above 4095 is capped. */
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ERRNO | 0x1fff), 0);
		UCHECK_EQ(rt_getpid(), -4095);
		/* Strict mode cannot follow filter mode. */
		UCHECK_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT), -EINVAL);
		/* Children inherit the filters. */
		long pid = rt_fork();
		if (pid == 0)
			rt_exit(rt_getpid() == -4095 ? 0 : 1);
		int st = 0;
		UCHECK_EQ(rt_wait4(pid, &st, 0, nullptr), pid);
		UCHECK(rt_wifexited(st));
		UCHECK_EQ(rt_wexitstatus(st), 0);
	});
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(security, seccomp_kill_and_trap_actions)
{
	static const uint32_t actions[] = { SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_THREAD,
					     SECCOMP_RET_TRAP };
	for (uint32_t a : actions) {
		static uint32_t action;
		action = a;
		int status = in_child([] {
			UCHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1), 0);
			UCHECK_EQ(install_getpid_filter(action), 0);
			rt_getpid();
			rt_exit(7);
		});
		/* Without a SIGSYS handler the trap ends the process too. */
		if (!rt_wifsignaled(status) || rt_wtermsig(status) != RT_SIGSYS) {
			rt_printf("  action %x: status %x\n", a, status);
			UCHECK(!"killed by SIGSYS");
		}
	}
}

UCASE(security, seccomp_attach_refusals)
{
	int status = in_child([] {
		/* Half-word loads are not part of the filter language. */
		static struct sock_filter bad[] = { { LD_H_ABS, 0, 0, 0 }, { RET_K, 0, 0, SECCOMP_RET_ALLOW } };
		struct sock_fprog fprog = { 2, bad };
		UCHECK_EQ(seccomp(SECCOMP_SET_MODE_FILTER, 0, &fprog), -EINVAL);
		/* An unaligned load. */
		bad[0] = { LD_W_ABS, 0, 0, 2 };
		UCHECK_EQ(seccomp(SECCOMP_SET_MODE_FILTER, 0, &fprog), -EINVAL);
		fprog.len = 0;
		UCHECK_EQ(seccomp(SECCOMP_SET_MODE_FILTER, 0, &fprog), -EINVAL);
		/* Unknown flags, and a thread ID and a descriptor sharing the result. */
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ALLOW, 0x10), -EINVAL);
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ALLOW,
						SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_NEW_LISTENER),
			  -EINVAL);
		UCHECK_EQ(seccomp(SECCOMP_SET_MODE_FILTER, 0, (void *)8), -EFAULT);
		UCHECK_EQ(prctl(PR_GET_SECCOMP), SECCOMP_MODE_DISABLED);

		/* Without CAP_SYS_ADMIN a filter needs no_new_privs. */
		struct __user_cap_header_struct hdr = { _QUARN_CAPABILITY_VERSION_3, 0 };
		struct __user_cap_data_struct data[2] = {};
		UCHECK_EQ(capget(&hdr, data), 0);
		data[0].effective &= ~(1U << CAP_SYS_ADMIN);
		UCHECK_EQ(capset(&hdr, data), 0);
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ERRNO | 1), -EACCES);
		UCHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1), 0);
		UCHECK_EQ(install_getpid_filter(SECCOMP_RET_ERRNO | 1), 0);
		UCHECK_EQ(rt_getpid(), -1);
	});
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}
