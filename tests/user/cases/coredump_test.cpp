/*
 * Core dumps: a process killed by SIGSEGV with RLIMIT_CORE raised leaves "core" in its
 * working directory, an ELF core file whose notes name it; with the default limit of 0 it
 * leaves nothing, and its wait status says so.
 */
#include "../rt/rt.h"
#include <quarn/elf.h>
#include <quarn/auxvec.h>
#include <quarn/resource.h>

namespace {

struct crash_req {
	const char *dir;
	unsigned long core_limit;
};

int crash_child(void *arg)
{
	auto *r = (crash_req *)arg;
	if (rt_syscall(__NR_mkdir, (long)r->dir, 0755) < 0 || rt_syscall(__NR_chdir, (long)r->dir))
		return 10;
	struct rlimit rl = { r->core_limit, RLIM_INFINITY };
	if (rt_syscall(__NR_setrlimit, RLIMIT_CORE, (long)&rl))
		return 11;
	*(volatile int *)nullptr = 1;
	return 12;
}

char core_buf[64 << 10];

} // namespace

UCASE(coredump, segv_writes_core_file)
{
	crash_req r = { "/tmp/coredir1", RLIM_INFINITY };
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(crash_child(&r));
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK(status & 0x80); /* core dumped */

	long fd = rt_open("/tmp/coredir1/core", O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, core_buf, sizeof(core_buf));
	rt_close((int)fd);
	if (n <= (long)sizeof(Elf64_Ehdr))
		rt_printf("  read of the core: %ld\n", n);
	UCHECK(n > (long)sizeof(Elf64_Ehdr));
	const auto *eh = (const Elf64_Ehdr *)core_buf;
	UCHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	UCHECK_EQ(eh->e_type, ET_CORE);
	UCHECK_EQ(eh->e_machine, EM_X86_64);
	UCHECK(eh->e_phnum >= 2);
	const auto *ph = (const Elf64_Phdr *)(core_buf + eh->e_phoff);
	UCHECK_EQ(ph[0].p_type, PT_NOTE);
	for (int i = 1; i < eh->e_phnum; i++) {
		UCHECK_EQ(ph[i].p_type, PT_LOAD);
		UCHECK(ph[i].p_filesz <= ph[i].p_memsz);
		UCHECK_EQ(ph[i].p_offset % 4096, 0);
	}
	UCHECK(ph[0].p_offset + ph[0].p_filesz <= (unsigned long)n);

	/* The notes in order: status, process information, signal, auxiliary vector. */
	static const unsigned int want_types[] = { NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV };
	unsigned long off = ph[0].p_offset, end = ph[0].p_offset + ph[0].p_filesz;
	for (unsigned int i = 0; i < 4; i++) {
		UCHECK(off + sizeof(Elf64_Nhdr) <= end);
		const auto *nh = (const Elf64_Nhdr *)(core_buf + off);
		const char *name = core_buf + off + sizeof(*nh);
		const char *desc = name + ((nh->n_namesz + 3) & ~3u);
		UCHECK_EQ(nh->n_type, want_types[i]);
		UCHECK(!strcmp(name, "CORE"));
		if (nh->n_type == NT_PRSTATUS) {
			UCHECK_EQ(nh->n_descsz, 336);
			UCHECK_EQ(*(const short *)(desc + 12), 11);	/* pr_cursig */
			UCHECK_EQ(*(const int *)(desc + 32), pid);	/* pr_pid */
		} else if (nh->n_type == NT_PRPSINFO) {
			UCHECK_EQ(nh->n_descsz, 136);
			UCHECK(!strcmp(desc + 40, "init"));		/* pr_fname */
		} else if (nh->n_type == NT_SIGINFO) {
			UCHECK_EQ(nh->n_descsz, 128);
			UCHECK_EQ(*(const int *)desc, 11);
		} else {
			const unsigned long *auxv = (const unsigned long *)desc;
			bool pagesz = false;
			for (unsigned int k = 0; k + 1 < nh->n_descsz / 8; k += 2)
				if (auxv[k] == AT_PAGESZ && auxv[k + 1] == 4096)
					pagesz = true;
			UCHECK(pagesz);
		}
		off = (unsigned long)(desc - core_buf) + ((nh->n_descsz + 3) & ~3u);
	}
}

UCASE(coredump, zero_limit_writes_nothing)
{
	crash_req r = { "/tmp/coredir2", 0 };
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(crash_child(&r));
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK_EQ(status & 0x80, 0);
	UCHECK_EQ(rt_open("/tmp/coredir2/core", O_RDONLY), -ENOENT);
}
