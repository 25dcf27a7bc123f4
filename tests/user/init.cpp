/*
 * The test initramfs's /init: runs every registered case (or those named by "utest=a.b,c"
 * on the kernel command line, which reaches init's environment; a bare suite name selects its
 * cases; cases marked solo run only when named) each in a child of its own process group under an alarm, prints one line per case and
 * the closing count, and restarts the machine, which QEMU's -no-reboot turns into an exit.
 * "utest_exit=N" instead ends process 1 at once with status N; "utest_end=poweroff" powers the
 * machine off at the end instead of restarting it.
 */
#include "rt/rt.h"

namespace {

bool name_matches(const char *list, const struct ucase *c)
{
	if (!list || !*list || !strcmp(list, "all"))
		return !c->solo;
	size_t slen = strlen(c->suite), nlen = strlen(c->name);
	for (const char *p = list; *p;) {
		const char *end = p;
		while (*end && *end != ',')
			end++;
		size_t len = (size_t)(end - p);
		if (len == slen && !strncmp(p, c->suite, slen))
			return true;
		if (len == slen + 1 + nlen && !strncmp(p, c->suite, slen) && p[slen] == '.' &&
		    !strncmp(p + slen + 1, c->name, nlen))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

/* Runs one case in a child; true when it passed. Leftover members of its group are killed. */
bool run_case(const struct ucase *c)
{
	long pid = rt_fork();
	if (pid < 0) {
		rt_printf("  fork failed: %ld\n", pid);
		return false;
	}
	if (pid == 0) {
		rt_setpgid(0, 0);
		rt_alarm(c->timeout_s);
		c->fn();
		rt_exit(0);
	}
	int status = 0;
	long got = rt_wait4(pid, &status, 0, nullptr);
	rt_kill(-pid, RT_SIGKILL);
	if (got != pid) {
		rt_printf("  wait4 returned %ld\n", got);
		return false;
	}
	if (rt_wifexited(status))
		return rt_wexitstatus(status) == 0;
	if (rt_wifsignaled(status))
		rt_printf("  ended by signal %d%s\n", rt_wtermsig(status),
			  rt_wtermsig(status) == RT_SIGALRM ? " (time-out)" : "");
	return false;
}

} // namespace

int main(int, char **, char **)
{
	/* "utest_exit=N": end process 1 at once with status N (the kernel's reaction is the test). */
	if (const char *code = rt_getenv("utest_exit")) {
		int n = 0;
		while (*code >= '0' && *code <= '9')
			n = n * 10 + (*code++ - '0');
		rt_exit(n);
	}
	const char *selection = rt_getenv("utest");
	int passed = 0, failed = 0, selected = 0;

	for (const struct ucase *c = __start_ucases; c < __stop_ucases; c++) {
		if (!name_matches(selection, c))
			continue;
		selected++;
		bool ok = run_case(c);
		rt_printf("utest: %s %s.%s\n", ok ? "PASS" : "FAIL", c->suite, c->name);
		(ok ? passed : failed)++;
	}
	if (!selected) {
		rt_printf("utest: no case matches \"%s\"\n", selection ? selection : "");
		failed++;
	}
	rt_printf("utest: %d passed, %d failed\n", passed, failed);
	const char *end = rt_getenv("utest_end");
	rt_reboot(end && !strcmp(end, "poweroff") ? REBOOT_CMD_POWER_OFF : REBOOT_CMD_RESTART);
	/* Without a restart, ending process 1 stops the machine just as surely. */
	return failed ? 1 : 0;
}
