/*
 * x86 thread state a program manages itself: the local descriptor table (modify_ldt) with a
 * segment loaded from it, the TLS descriptors of the global table (set_thread_area and
 * get_thread_area through the 32-bit door), I/O port permissions (ioperm), and, from a
 * tracer's seat, hardware breakpoints through the debug registers and block stepping.
 * 32-bit callers pass addresses below 4 GiB: their records are static storage.
 */
#include "../rt/rt.h"
#include <quarn/ldt.h>
#include <quarn/signal.h>
#include <quarn/wait.h>
#include <quarn/ptrace.h>
#include <quarn/capability.h>
#include <quarn/resource.h>

namespace {

long modify_ldt(int func, void *ptr, unsigned long count)
{
	return rt_syscall(__NR_modify_ldt, func, (long)ptr, (long)count);
}

/* The 32-bit table from this 64-bit program. */
long sys32(long nr, long a = 0)
{
	long ret;
	asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a) : "memory", "r8", "r9", "r10", "r11");
	return (int)ret;
}
constexpr long NR32_set_thread_area = 243;
constexpr long NR32_get_thread_area = 244;

user_desc data_desc(unsigned int entry, unsigned int base, unsigned int limit)
{
	user_desc d;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	return d;
}

/* The processor's descriptor for a present, writable, 32-bit, DPL-3 data segment. */
uint64_t expected_data_desc(uint32_t base, uint32_t limit)
{
	return (limit & 0xffff) | ((uint64_t)(base & 0xffffff) << 16) | (0xf3ULL << 40) |
	       ((uint64_t)((limit >> 16) & 0xf) << 48) | (0x4ULL << 52) | ((uint64_t)(base >> 24) << 56);
}

unsigned long read_gs0()
{
	unsigned long v;
	asm volatile("movq %%gs:0, %0" : "=r"(v));
	return v;
}
void load_gs(unsigned short sel) { asm volatile("movw %0, %%gs" ::"r"(sel) : "memory"); }
unsigned short read_gs_sel()
{
	unsigned short s;
	asm volatile("movw %%gs, %0" : "=r"(s));
	return s;
}

/* Sleeps briefly: the task is switched out and back in. */
long context_switches()
{
	struct rusage ru;
	rt_syscall(__NR_getrusage, RUSAGE_SELF, (long)&ru);
	return ru.ru_nvcsw + ru.ru_nivcsw;
}

/*
 * Switched out and in again at least once. A short sleep whose timer has fired before the
 * task gets to sleep (a loaded host) does not switch, so sleep until the count says so.
 */
void sleep_a_little()
{
	struct {
		long s, ns;
	} ts = { 0, 2000000 };
	long before = context_switches();
	do
		rt_syscall(__NR_nanosleep, (long)&ts, 0);
	while (context_switches() == before);
}

unsigned long ldt_target = 0x1122334455667788ul;
constexpr unsigned short LDT_SEL2 = (2 << 3) | 4 | 3;

/* Int-sized result of modify_ldt, as its callers read it. */
int ldt_int(long r) { return (int)r; }

} // namespace

UCASE(ldt_basic, read_write_and_errors)
{
	static unsigned char buf[65536 + 64];
	/* A process without an LDT reads nothing. */
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, 100), 0);
	/* The default table reads as 128 zero bytes at most. */
	memset(buf, 0xaa, 4096);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ_DEFAULT, buf, 4096), 128);
	for (int i = 0; i < 128; i++)
		UCHECK_EQ(buf[i], 0);
	UCHECK_EQ(buf[128], 0xaa);

	/* A write creates a three-entry table; a longer read is padded with zeros. */
	user_desc d = data_desc(2, (unsigned int)(unsigned long)&ldt_target, 0xfff);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &d, sizeof(d)), 0);
	memset(buf, 0xaa, 200);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, 100), 100);
	uint64_t e[3];
	memcpy(e, buf, sizeof(e));
	UCHECK_EQ(e[0], 0);
	UCHECK_EQ(e[1], 0);
	UCHECK_EQ(e[2], expected_data_desc((uint32_t)(unsigned long)&ldt_target, 0xfff));
	for (int i = 24; i < 100; i++)
		UCHECK_EQ(buf[i], 0);
	UCHECK_EQ(buf[100], 0xaa);

	/* The last index is accepted; one more is not, nor a wrong record size or function. */
	d.entry_number = LDT_ENTRIES - 1;
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &d, sizeof(d)), 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, sizeof(buf)), 65536);
	d.entry_number = LDT_ENTRIES;
	struct {
		int func;
		void *ptr;
		unsigned long count;
		int err;
	} bad[] = {
		{ MODIFY_LDT_WRITE, &d, sizeof(d), -EINVAL },
		{ MODIFY_LDT_WRITE, &e, 15, -EINVAL },
		{ MODIFY_LDT_WRITE, (void *)0x1000, 16, -EFAULT },
		{ MODIFY_LDT_READ, (void *)0x1000, 16, -EFAULT },
		{ MODIFY_LDT_READ_DEFAULT, (void *)0xffff800000000000ul, 16, -EFAULT },
		{ 3, buf, 16, -ENOSYS },
		{ 0x10, buf, 16, -ENOSYS },
	};
	for (auto &b : bad)
		UCHECK_EQ(ldt_int(modify_ldt(b.func, b.ptr, b.count)), b.err);
	/* The result is an int handed back zero-extended. */
	UCHECK_EQ(modify_ldt(3, buf, 16), 0xffffffffl & -ENOSYS);

	/* Conforming code: never in old mode, in new mode only when not present. */
	user_desc c = data_desc(4, 0, 0xfff);
	c.contents = MODIFY_LDT_CONTENTS_CONFORM;
	UCHECK_EQ(ldt_int(modify_ldt(MODIFY_LDT_WRITE_OLD, &c, sizeof(c))), -EINVAL);
	UCHECK_EQ(ldt_int(modify_ldt(MODIFY_LDT_WRITE, &c, sizeof(c))), -EINVAL);
	c.seg_not_present = 1;
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &c, sizeof(c)), 0);

	/* Base and limit 0: old mode clears the entry whatever the bits; new mode builds one. */
	user_desc z = data_desc(2, 0, 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &z, sizeof(z)), 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, 24), 24);
	memcpy(e, buf, sizeof(e));
	UCHECK(e[2] != 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE_OLD, &z, sizeof(z)), 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, 24), 24);
	memcpy(e, buf, sizeof(e));
	UCHECK_EQ(e[2], 0);
	/* An empty record clears in new mode too. */
	user_desc empty;
	memset(&empty, 0, sizeof(empty));
	empty.entry_number = LDT_ENTRIES - 1;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &empty, sizeof(empty)), 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_READ, buf, sizeof(buf)), 65536);
	memcpy(e, buf + 8 * (LDT_ENTRIES - 1), 8);
	UCHECK_EQ(e[0], 0);
}

namespace {
int gs_through_child_ldt(void *)
{
	/* The table came with the fork: the same selector works here. */
	load_gs(LDT_SEL2);
	return read_gs0() == ldt_target ? 0 : 1;
}
} // namespace

/* A selector from the LDT gives GS the entry's base; switches and fork keep it working. */
UCASE(ldt_basic, segment_from_ldt)
{
	ldt_target = 0x1122334455667788ul;
	user_desc d = data_desc(2, (unsigned int)(unsigned long)&ldt_target, 0xfffff);
	d.limit_in_pages = 1;
	UCHECK((unsigned long)&ldt_target < 0x100000000ul);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &d, sizeof(d)), 0);
	load_gs(LDT_SEL2);
	UCHECK_EQ(read_gs_sel(), LDT_SEL2);
	UCHECK_EQ(read_gs0(), ldt_target);
	/* Switched out and in again: the selector is reloaded from the table. */
	for (int i = 0; i < 3; i++) {
		sleep_a_little();
		UCHECK_EQ(read_gs_sel(), LDT_SEL2);
		UCHECK_EQ(read_gs0(), 0x1122334455667788ul);
	}
	int status = rt_run_child(gs_through_child_ldt, nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* A new entry with another base takes effect at the next load. */
	static unsigned long other = 0xabcdef;
	d.base_addr = (unsigned int)(unsigned long)&other;
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE, &d, sizeof(d)), 0);
	load_gs(LDT_SEL2);
	UCHECK_EQ(read_gs0(), 0xabcdeful);

	/* The entry goes away under a loaded selector: the next switch falls back to null. */
	user_desc z = data_desc(2, 0, 0);
	UCHECK_EQ(modify_ldt(MODIFY_LDT_WRITE_OLD, &z, sizeof(z)), 0);
	sleep_a_little();
	UCHECK_EQ(read_gs_sel(), 0);
}

namespace {
int ldt_after_exec(void *)
{
	user_desc d = data_desc(1, 0x1000, 0xfff);
	if (modify_ldt(MODIFY_LDT_WRITE, &d, sizeof(d)) != 0)
		return 90;
	const char *const argv[] = { "/init", nullptr };
	const char *const envp[] = { "utest_probe=ldt_empty", nullptr };
	return 100 + (int)-rt_execve("/init", argv, envp);
}
} // namespace

/* A new program starts with no LDT. */
UPROBE(ldt_empty)
{
	static unsigned char b[16];
	return modify_ldt(MODIFY_LDT_READ, b, sizeof(b)) == 0 ? 0 : 1;
}

UCASE(ldt_basic, exec_drops_ldt)
{
	int status = rt_run_child(ldt_after_exec, nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* --- TLS descriptors ---------------------------------------------------------------------- */

namespace {
user_desc tls_rec;
unsigned long tls_target = 0x5a5a5a5a12345678ul;

int tls_in_child(void *)
{
	/* The descriptors are copied with the thread at fork. */
	memset(&tls_rec, 0, sizeof(tls_rec));
	tls_rec.entry_number = GDT_ENTRY_TLS_FIRST;
	if (sys32(NR32_get_thread_area, (long)&tls_rec) != 0)
		return 1;
	if (tls_rec.base_addr != (unsigned int)(unsigned long)&tls_target)
		return 2;
	load_gs(GDT_ENTRY_TLS_FIRST * 8 + 3);
	return read_gs0() == tls_target ? 0 : 3;
}
} // namespace

UCASE(ldt_tls, set_get_thread_area)
{
	/* Entry -1 takes the first free slot and reports it. */
	tls_rec = data_desc(~0u, (unsigned int)(unsigned long)&tls_target, 0xfffff);
	tls_rec.limit_in_pages = 1;
	UCHECK_EQ(sys32(NR32_set_thread_area, (long)&tls_rec), 0);
	UCHECK_EQ(tls_rec.entry_number, GDT_ENTRY_TLS_FIRST);
	load_gs(GDT_ENTRY_TLS_FIRST * 8 + 3);
	UCHECK_EQ(read_gs0(), tls_target);
	sleep_a_little();
	UCHECK_EQ(read_gs0(), tls_target);

	int status = rt_run_child(tls_in_child, nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* Read back as written. */
	memset(&tls_rec, 0, sizeof(tls_rec));
	tls_rec.entry_number = GDT_ENTRY_TLS_FIRST;
	UCHECK_EQ(sys32(NR32_get_thread_area, (long)&tls_rec), 0);
	UCHECK_EQ(tls_rec.base_addr, (unsigned int)(unsigned long)&tls_target);
	UCHECK_EQ(tls_rec.limit, 0xfffffu);
	UCHECK_EQ(tls_rec.seg_32bit, 1u);
	UCHECK_EQ(tls_rec.limit_in_pages, 1u);
	UCHECK_EQ(tls_rec.seg_not_present, 0u);
	UCHECK_EQ(tls_rec.read_exec_only, 0u);

	/* The other two slots, then none is left. */
	for (unsigned int want = GDT_ENTRY_TLS_FIRST + 1; want <= GDT_ENTRY_TLS_LAST; want++) {
		tls_rec = data_desc(~0u, 0x1000, 0xfff);
		UCHECK_EQ(sys32(NR32_set_thread_area, (long)&tls_rec), 0);
		UCHECK_EQ(tls_rec.entry_number, want);
	}
	tls_rec = data_desc(~0u, 0x1000, 0xfff);
	UCHECK_EQ(sys32(NR32_set_thread_area, (long)&tls_rec), -ESRCH);

	/* An empty record clears a slot, which reads back empty. */
	memset(&tls_rec, 0, sizeof(tls_rec));
	tls_rec.entry_number = GDT_ENTRY_TLS_LAST;
	tls_rec.read_exec_only = 1;
	tls_rec.seg_not_present = 1;
	UCHECK_EQ(sys32(NR32_set_thread_area, (long)&tls_rec), 0);
	memset(&tls_rec, 0, sizeof(tls_rec));
	tls_rec.entry_number = GDT_ENTRY_TLS_LAST;
	UCHECK_EQ(sys32(NR32_get_thread_area, (long)&tls_rec), 0);
	UCHECK_EQ(tls_rec.base_addr, 0u);
	UCHECK_EQ(tls_rec.seg_not_present, 1u);
	UCHECK_EQ(tls_rec.read_exec_only, 1u);

	/* Refused records and indices. */
	struct {
		unsigned int entry, seg_32bit, contents, not_present;
		long err;
	} rows[] = {
		{ 11, 1, 0, 0, -EINVAL }, /* below the TLS slots */
		{ 15, 1, 0, 0, -EINVAL }, /* above */
		{ 12, 0, 0, 0, -EINVAL }, /* 16-bit */
		{ 12, 1, 2, 0, -EINVAL }, /* code */
		{ 12, 1, 0, 1, -EINVAL }, /* not present */
	};
	for (auto &r : rows) {
		tls_rec = data_desc(r.entry, 0x2000, 0xfff);
		tls_rec.seg_32bit = r.seg_32bit;
		tls_rec.contents = r.contents;
		tls_rec.seg_not_present = r.not_present;
		UCHECK_EQ(sys32(NR32_set_thread_area, (long)&tls_rec), r.err);
	}
	UCHECK_EQ(sys32(NR32_set_thread_area, 0x1000), -EFAULT);
	UCHECK_EQ(sys32(NR32_get_thread_area, 0x1000), -EFAULT);
	tls_rec.entry_number = 15;
	UCHECK_EQ(sys32(NR32_get_thread_area, (long)&tls_rec), -EINVAL);
	/* The 64-bit table has no such calls. */
	UCHECK_EQ(rt_syscall(205 /* set_thread_area */, (long)&tls_rec), -ENOSYS);
}

/* --- I/O port permissions ------------------------------------------------------------------- */

namespace {
int inb_port(unsigned short port)
{
	unsigned char v;
	asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
void outb_port(unsigned char v, unsigned short port) { asm volatile("outb %0, %w1" ::"a"(v), "Nd"(port)); }

int use_port(void *arg)
{
	inb_port((unsigned short)(unsigned long)arg);
	return 0;
}

/* Opens 0x80, then checks what this thread and a forked child may touch. */
int ioperm_body(void *)
{
	if (rt_syscall(__NR_ioperm, 0x80, 1, 1) != 0)
		return 1;
	outb_port(0, 0x80);
	inb_port(0x80);
	/* Inherited by a child ... */
	int status = rt_run_child(use_port, (void *)0x80);
	if (!rt_wifexited(status) || rt_wexitstatus(status) != 0)
		return 2;
	/* ... which still may not use a port that was never opened. */
	status = rt_run_child(use_port, (void *)0x84);
	if (!rt_wifsignaled(status) || rt_wtermsig(status) != SIGSEGV)
		return 3;
	/* Kept across exec: a privileged parent can hand ports to the program it starts. */
	const char *const argv[] = { "/init", nullptr };
	const char *const envp[] = { "utest_probe=port_0x80", nullptr };
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(100 + (int)-rt_execve("/init", argv, envp));
	if (rt_wait4(pid, &status, 0, nullptr) != pid || !rt_wifexited(status) || rt_wexitstatus(status) != 0)
		return 4;
	/* Closing it again makes the port fault for us too. */
	if (rt_syscall(__NR_ioperm, 0x80, 1, 0) != 0)
		return 5;
	inb_port(0x80);
	return 6;
}

int ioperm_unprivileged(void *)
{
	struct __user_cap_header_struct hdr = { _QUARN_CAPABILITY_VERSION_3, 0 };
	struct __user_cap_data_struct data[2] = {};
	if (rt_syscall(__NR_capget, (long)&hdr, (long)data) != 0)
		return 1;
	data[0].effective &= ~(1U << CAP_SYS_RAWIO);
	data[0].permitted &= ~(1U << CAP_SYS_RAWIO);
	if (rt_syscall(__NR_capset, (long)&hdr, (long)data) != 0)
		return 2;
	if (rt_syscall(__NR_ioperm, 0x80, 1, 1) != -EPERM)
		return 3;
	/* Giving up ports needs nothing. */
	if (rt_syscall(__NR_ioperm, 0x80, 1, 0) != 0)
		return 4;
	return 0;
}
} // namespace

UPROBE(port_0x80)
{
	inb_port(0x80);
	return 0;
}

UCASE(ldt_ioperm, ports_bitmap)
{
	int status = rt_run_child(ioperm_body, nullptr);
	if (!rt_wifsignaled(status))
		UCHECK_EQ(rt_wexitstatus(status), 0);
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
	status = rt_run_child(ioperm_unprivileged, nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	struct {
		unsigned long from, num;
		int on;
		long err;
	} rows[] = {
		{ 65535, 1, 1, 0 },
		{ 65535, 2, 1, -EINVAL },
		{ 65536, 1, 0, -EINVAL },
		{ ~0ul, 2, 0, -EINVAL }, /* wraps */
		{ 0x3f8, 8, 1, 0 },
		{ 0x3f8, 8, 0, 0 },
		{ 0, 65536, 0, 0 },
	};
	for (auto &r : rows)
		UCHECK_EQ(rt_syscall(__NR_ioperm, (long)r.from, (long)r.num, r.on), r.err);
}

/* --- hardware breakpoints for tracers ------------------------------------------------------- */

namespace {
long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
	return rt_syscall(__NR_ptrace, req, pid, (long)addr, (long)data);
}
bool stopped(int status) { return (status & 0xff) == 0x7f; }
int stopsig(int status) { return (status >> 8) & 0xff; }

int wait_for(long pid)
{
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, __WALL, nullptr), pid);
	return status;
}

long traced_child(int (*fn)())
{
	long pid = rt_fork();
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0) != 0)
			rt_exit(100);
		rt_kill(rt_getpid(), SIGSTOP);
		rt_exit(fn());
	}
	UCHECK(pid > 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSTOP);
	return pid;
}

constexpr unsigned long DR(int n) { return PTRACE_USER_DEBUGREG + 8 * (unsigned long)n; }

volatile unsigned long watched;

__attribute__((noinline)) int bp_target(int x)
{
	asm volatile("" ::: "memory");
	return x + 1;
}

int bp_body()
{
	int r = bp_target(1);
	watched = 5;
	return r == 2 ? 0 : 1;
}

unsigned long peek_dr(long pid, int n)
{
	unsigned long v = ~0ul;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, DR(n), (unsigned long)&v), 0);
	return v;
}

/* DR7: slot 0 enabled for execution (control nibble 0), slot 1 an 8-byte write watch (0x9). */
constexpr unsigned long DR7_EXEC0 = 0x1;
constexpr unsigned long DR7_WRITE8_1 = 0x4 | (0x9ul << 20);
} // namespace

UCASE(hwbp_basic, exec_breakpoint_and_write_watch)
{
	watched = 0;
	long pid = traced_child(bp_body);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(0), (unsigned long)&bp_target), 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(1), (unsigned long)&watched), 0);
	/* Reserved bits 10-15 are ignored, but DR7 reads back as written. */
	unsigned long dr7 = DR7_EXEC0 | DR7_WRITE8_1 | 0x400;
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), dr7), 0);
	UCHECK_EQ(peek_dr(pid, 7), dr7);
	UCHECK_EQ(peek_dr(pid, 0), (unsigned long)&bp_target);
	UCHECK_EQ(peek_dr(pid, 1), (unsigned long)&watched);

	/* The execute breakpoint stops the tracee before the function's first instruction. */
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	struct user_regs_struct regs;
	UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UCHECK_EQ(regs.ip, (unsigned long)&bp_target);
	UCHECK_EQ(peek_dr(pid, 6) & 0xf, 1ul);
	int si[32];
	UCHECK_EQ(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)si), 0);
	UCHECK_EQ(si[0], SIGTRAP);
	UCHECK_EQ(si[2], 4); /* TRAP_HWBKPT */

	/* Resumed, it does not trap again on the same instruction: the next stop is the write. */
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(6), 0), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(peek_dr(pid, 6) & 0xf, 2ul);
	unsigned long w = 0;
	UCHECK_EQ(pt(PTRACE_PEEKDATA, pid, (unsigned long)&watched, (unsigned long)&w), 0);
	UCHECK_EQ(w, 5ul);

	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(hwbp_basic, refused_settings)
{
	long pid = traced_child(bp_body);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(0), (unsigned long)&bp_target), 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), DR7_EXEC0), 0);
	struct {
		unsigned long off, val;
		long err;
	} rows[] = {
		{ DR(4), 0, -EIO },
		{ DR(5), 0, -EIO },
		{ DR(2), 0xffffffff81000000ul, -EINVAL }, /* kernel address */
		{ DR(3), 0x7ffffffff000ul, -EINVAL },     /* first byte past user space */
		/* An execute breakpoint is one byte long: length code 4 is refused. */
		{ DR(7), 0x1 | (0x4ul << 16), -EINVAL },
		/* A 4-byte watch at an address that is not a multiple of 4. */
		{ DR(7), DR7_EXEC0 | 0x4 | (0xdul << 20), 0 },
	};
	for (auto &r : rows)
		UCHECK_EQ(pt(PTRACE_POKEUSR, pid, r.off, r.val), r.err);
	/* Slot 1 has a default one-byte watch at 0: aligned. Move it off alignment. */
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(1), (unsigned long)&watched + 2), -EINVAL);
	/* A refused DR7 leaves the previous value and breakpoints in force. */
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), 0x1 | (0x4ul << 16)), -EINVAL);
	UCHECK_EQ(peek_dr(pid, 7), DR7_EXEC0 | 0x4 | (0xdul << 20));
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), DR7_EXEC0), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	struct user_regs_struct regs;
	UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UCHECK_EQ(regs.ip, (unsigned long)&bp_target);
	/* Disarmed, the tracee runs to its end (the watch on 0 never fires). */
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), 0), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* --- block stepping -------------------------------------------------------------------------- */

extern "C" void blk_start();
extern "C" void blk_target();
asm(".text\n"
    ".globl blk_start\n"
    "blk_start:\n"
    "	nop\n"
    "	nop\n"
    "	jmp blk_target\n"
    "	ud2\n"
    ".globl blk_target\n"
    "blk_target:\n"
    "	nop\n"
    "	ret\n");

namespace {
int blk_body()
{
	blk_start();
	return 0;
}
} // namespace

/*
 * PTRACE_SINGLEBLOCK stops at the next taken branch where the processor has the branch-trap
 * bit, and after one instruction where it (or the emulator) has not: either way the stop is a
 * trap on the way from blk_start to blk_target, the trap flag stays hidden, and continuing
 * clears the stepping.
 */
UCASE(hwbp_basic, single_block)
{
	long pid = traced_child(blk_body);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(0), (unsigned long)&blk_start), 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), DR7_EXEC0), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, DR(7), 0), 0);

	struct user_regs_struct regs;
	UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UCHECK_EQ(regs.ip, (unsigned long)&blk_start);
	UCHECK_EQ(pt(PTRACE_SINGLEBLOCK, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UCHECK(regs.ip == (unsigned long)&blk_target || regs.ip == (unsigned long)&blk_start + 1);
	UCHECK_EQ(regs.flags & 0x100, 0ul);
	/* Stepping by blocks after a single step is allowed on the same stop. */
	UCHECK_EQ(pt(PTRACE_SINGLESTEP, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* --- what a tracer sees and sets ------------------------------------------------------------- */

namespace {
int open_port_then_stop()
{
	if (rt_syscall(__NR_ioperm, 0x80, 1, 1) != 0)
		return 1;
	rt_kill(rt_getpid(), SIGSTOP);
	return 0;
}

int report_gs()
{
	unsigned short fs;
	asm volatile("movw %%fs, %0" : "=r"(fs));
	return (read_gs_sel() ? 1 : 0) | (fs ? 2 : 0);
}
} // namespace

/* The I/O bitmap register set: absent until the first ioperm, then a set bit per denied port. */
UCASE(ldt_ioperm, bitmap_regset)
{
	static unsigned char bits[8192 + 16];
	struct {
		void *base;
		unsigned long len;
	} iov = { bits, 8192 };
	long pid = traced_child(open_port_then_stop);
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_386_IOPERM, (unsigned long)&iov), -ENXIO);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSTOP);
	memset(bits, 0, sizeof(bits));
	iov.len = sizeof(bits);
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_386_IOPERM, (unsigned long)&iov), 0);
	UCHECK_EQ(iov.len, 8192ul);
	UCHECK_EQ(bits[0x80 / 8], 0xfe);
	UCHECK_EQ(bits[0], 0xff);
	UCHECK_EQ(bits[8191], 0xff);
	UCHECK_EQ(pt(PTRACE_SETREGSET, pid, NT_386_IOPERM, (unsigned long)&iov), -EOPNOTSUPP);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/*
 * A tracer may store a selector with user privilege that names no usable descriptor: loading
 * it when the tracee runs again falls back to the null selector instead of faulting.
 */
UCASE(ldt_basic, tracer_selector_pointing_nowhere)
{
	long pid = traced_child(report_gs);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, gs), 0x7ffb), 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, fs), (2 << 3) | 4 | 3), 0);
	unsigned long v = 0;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, offsetof(struct user_regs_struct, gs), (unsigned long)&v), 0);
	UCHECK_EQ(v, 0x7ffbul);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	/* The tracee finds both registers null. */
	int status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}
