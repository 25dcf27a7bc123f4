/*
 * User-mode helpers seen from user space: a "|" core_pattern starts /bin/umh-helper with the
 * dump on its standard input (arguments split at white space before the %-specifiers expand,
 * no environment, umask 022, RLIMIT_CORE 1, default signal actions), core_pipe_limit bounds
 * concurrent pipe dumps and makes the dumper wait for its helper, a helper that cannot start
 * or a process that is itself a helper (RLIMIT_CORE 1) gets no dump, and the sysctl files
 * usermodehelper/bset and inheritable only ever take capabilities away.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/elf.h>
#include <quarn/resource.h>
#include <quarn/prctl.h>
#include <quarn/capability.h>

namespace {

#define CORE_PATTERN "/proc/sys/kernel/core_pattern"
#define CORE_PIPE_LIMIT "/proc/sys/kernel/core_pipe_limit"

struct crash_req {
	const char *comm;
	unsigned long core_limit;
};

/* A child that dies of SIGSEGV with the given name and soft RLIMIT_CORE; returns its pid. */
long crash(const crash_req &r)
{
	long pid = rt_fork();
	if (pid == 0) {
		if (r.comm)
			rt_syscall(__NR_prctl, PR_SET_NAME, (long)r.comm);
		struct rlimit rl = { r.core_limit, RLIM_INFINITY };
		if (rt_syscall(__NR_setrlimit, RLIMIT_CORE, (long)&rl))
			rt_exit(11);
		*(volatile int *)nullptr = 1;
		rt_exit(12);
	}
	return pid;
}

void nap()
{
	struct {
		long s, ns;
	} ts = { 0, 2000000 };
	rt_syscall(__NR_nanosleep, (long)&ts, 0);
}

bool exists(const char *path)
{
	struct stat st;
	return rt_syscall(__NR_stat, (long)path, (long)&st) == 0;
}

/* The helper publishes DIR/info by a rename once it has read all of its input. */
void wait_for_file(const char *path)
{
	while (!exists(path))
		nap();
}

char info[4096];

const char *info_field(const char *key)
{
	return procfs_field(info, key);
}

/* Whether the field `key` (which includes its "=") holds exactly `want` up to the line end. */
bool field_is(const char *key, const char *want)
{
	const char *v = info_field(key);
	if (!v) {
		rt_printf("  no %s in the helper's report\n", key);
		return false;
	}
	size_t n = strlen(want);
	if (strncmp(v, want, n) || (v[n] != '\n' && v[n] != 0)) {
		rt_printf("  %s wanted \"%s\", found \"%s\"\n", key, want, v);
		return false;
	}
	return true;
}

/*
 * Runs `fn` in a child with core_pattern and core_pipe_limit set, and puts both back whatever
 * the child's fate, so that a failure here does not turn every later dump into a pipe.
 */
struct piped {
	const char *pattern;
	const char *limit;
	int (*fn)(void *);
};

int run_piped(const piped &p)
{
	UCHECK_EQ(procfs_mount(), 0);
	char old_pattern[256];
	UCHECK(procfs_read(CORE_PATTERN, old_pattern, sizeof(old_pattern)) > 0);
	UCHECK(procfs_write(CORE_PATTERN, p.pattern) > 0);
	UCHECK(procfs_write(CORE_PIPE_LIMIT, p.limit) > 0);
	int status = rt_run_child(p.fn, nullptr);
	procfs_write(CORE_PATTERN, old_pattern);
	procfs_write(CORE_PIPE_LIMIT, "0");
	return status;
}

char core_head[4096];

int helper_gets_core_body(void *)
{
	crash_req r = { "crash me", 0 };
	long pid = crash(r);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK(status & 0x80);

	/* With core_pipe_limit set the dumper waited for the helper: its report is complete. */
	UCHECK(procfs_read("/tmp/core_pipe1/info", info, sizeof(info)) > 0);
	char pidtext[24];
	rt_snprintf(pidtext, sizeof(pidtext), "%ld", pid);
	/* Leading and doubled blanks make no empty argument; "%e" with a blank stays one. */
	UCHECK(field_is("argc=", "6"));
	UCHECK(field_is("arg0=", "/bin/umh-helper"));
	UCHECK(field_is("arg1=", "/tmp/core_pipe1"));
	UCHECK(field_is("arg2=", pidtext));
	UCHECK(field_is("arg3=", "11"));
	UCHECK(field_is("arg4=", "crash me"));
	UCHECK(field_is("arg5=", "%"));
	UCHECK(field_is("envc=", "0"));
	UCHECK(field_is("stdin=", "1"));
	UCHECK(field_is("umask=", "18")); /* 022 */
	UCHECK(field_is("core=", "1/1"));
	UCHECK(field_is("prio=", "20"));
	UCHECK(field_is("sigchld=", "0"));

	/* The data is a whole ELF core: its size is where its last segment ends. */
	long fd = rt_open("/tmp/core_pipe1/data", O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, core_head, sizeof(core_head));
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	rt_close((int)fd);
	UCHECK(n >= (long)sizeof(Elf64_Ehdr));
	const auto *eh = (const Elf64_Ehdr *)core_head;
	UCHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	UCHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
	UCHECK_EQ(eh->e_type, ET_CORE);
	UCHECK_EQ(eh->e_machine, EM_X86_64);
	UCHECK(eh->e_phnum >= 2);
	UCHECK(eh->e_phoff + (unsigned long)eh->e_phnum * sizeof(Elf64_Phdr) <= (unsigned long)n);
	const auto *ph = (const Elf64_Phdr *)(core_head + eh->e_phoff);
	UCHECK_EQ(ph[0].p_type, PT_NOTE);
	unsigned long end = 0;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_offset + ph[i].p_filesz > end)
			end = ph[i].p_offset + ph[i].p_filesz;
	UCHECK_EQ(st.st_size, (long)end);
	const char *bytes = info_field("bytes=");
	UCHECK(bytes);
	const char *e;
	UCHECK_EQ(procfs_num(bytes, &e), (long)end);
	return 0;
}

UCASE_T(core_pipe, helper_gets_core, 60)
{
	piped p = { "|  /bin/umh-helper  /tmp/core_pipe1   %p %s %e %%", "1", helper_gets_core_body };
	UCHECK_EQ(run_piped(p), 0);
}

/* Without core_pipe_limit nobody waits for the helper: the report appears on its own. */
int unlimited_body(void *)
{
	crash_req r = { nullptr, RLIM_INFINITY };
	long pid = crash(r);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(status & 0x80);
	wait_for_file("/tmp/core_pipe2/info");
	UCHECK(procfs_read("/tmp/core_pipe2/info", info, sizeof(info)) > 0);
	UCHECK(field_is("argc=", "2"));
	const char *bytes = info_field("bytes=");
	UCHECK(bytes);
	const char *e;
	UCHECK(procfs_num(bytes, &e) > (long)sizeof(Elf64_Ehdr));
	return 0;
}

UCASE_T(core_pipe, no_limit_no_wait, 60)
{
	piped p = { "|/bin/umh-helper /tmp/core_pipe2", "0", unlimited_body };
	UCHECK_EQ(run_piped(p), 0);
}

/* A process with RLIMIT_CORE 1 is taken for a crashing helper, and a missing helper starts nothing. */
int refused_body(void *)
{
	const crash_req reqs[] = { { "helperlike", 1 }, { "nohelper", RLIM_INFINITY } };
	for (unsigned i = 0; i < 2; i++) {
		if (i == 1)
			UCHECK(procfs_write(CORE_PATTERN, "|/nonexistent/helper %p") > 0);
		long pid = crash(reqs[i]);
		int status = 0;
		UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), 11);
		UCHECK(!(status & 0x80));
	}
	UCHECK(!exists("/tmp/core_pipe3"));
	return 0;
}

UCASE_T(core_pipe, refused, 60)
{
	piped p = { "|/bin/umh-helper /tmp/core_pipe3", "0", refused_body };
	UCHECK_EQ(run_piped(p), 0);
}

/*
 * core_pipe_limit 1: while one dump waits for its (held) helper, a second dump is skipped;
 * the first completes once its helper is released.
 */
int limit_body(void *)
{
	crash_req r = { nullptr, 0 };
	long first = crash(r);
	char path[96];
	rt_snprintf(path, sizeof(path), "/tmp/core_pipe4/%ld/info", first);
	wait_for_file(path);

	long second = crash(r);
	int status = 0;
	UCHECK_EQ(rt_wait4(second, &status, 0, nullptr), second);
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK(!(status & 0x80));
	rt_snprintf(path, sizeof(path), "/tmp/core_pipe4/%ld", second);
	UCHECK(!exists(path));

	rt_snprintf(path, sizeof(path), "/tmp/core_pipe4/%ld/release", first);
	UCHECK(rt_write_file(path, "", 0, 0644) >= 0);
	UCHECK_EQ(rt_wait4(first, &status, 0, nullptr), first);
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK(status & 0x80);
	return 0;
}

UCASE_T(core_pipe, limit, 60)
{
	rt_syscall(__NR_mkdir, (long)"/tmp/core_pipe4", 0755);
	piped p = { "|/bin/umh-helper /tmp/core_pipe4/%p --hold", "1", limit_body };
	UCHECK_EQ(run_piped(p), 0);
}

/* The capability limits of every helper: read as two words, a write can only clear bits. */
int caps_body(void *)
{
	char buf[64];
	UCHECK(procfs_read("/proc/sys/kernel/usermodehelper/inheritable", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "4294967295\t63\n"));
	UCHECK(procfs_write("/proc/sys/kernel/usermodehelper/bset", "4294967295 62\n") > 0);
	UCHECK(procfs_read("/proc/sys/kernel/usermodehelper/bset", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "4294967295\t62\n"));
	/* Capability 32 cannot come back. */
	UCHECK(procfs_write("/proc/sys/kernel/usermodehelper/bset", "4294967295 63\n") > 0);
	UCHECK(procfs_read("/proc/sys/kernel/usermodehelper/bset", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "4294967295\t62\n"));

	/* A writer without CAP_SYS_MODULE in its effective set is refused. */
	long pid = rt_fork();
	if (pid == 0) {
		struct __user_cap_header_struct hdr = { _QUARN_CAPABILITY_VERSION_3, 0 };
		struct __user_cap_data_struct data[2] = {};
		if (rt_syscall(__NR_capget, (long)&hdr, (long)data))
			rt_exit(20);
		data[0].effective &= ~(1u << CAP_SYS_MODULE);
		if (rt_syscall(__NR_capset, (long)&hdr, (long)data))
			rt_exit(21);
		long r = procfs_write("/proc/sys/kernel/usermodehelper/bset", "0 0\n");
		rt_exit(r == -EPERM ? 0 : 22);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);

	/* The helper started for a dump holds the reduced bounding set. */
	crash_req r = { nullptr, 0 };
	pid = crash(r);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(status & 0x80);
	UCHECK(procfs_read("/tmp/core_pipe5/info", info, sizeof(info)) > 0);
	UCHECK(field_is("capbnd0=", "1"));
	UCHECK(field_is("capbnd32=", "0"));
	return 0;
}

UCASE_T(umh, sysctl_caps, 60)
{
	piped p = { "|/bin/umh-helper /tmp/core_pipe5", "1", caps_body };
	UCHECK_EQ(run_piped(p), 0);
}

} // namespace
