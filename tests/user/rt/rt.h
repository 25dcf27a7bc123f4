/*
 * The user-space test runtime: raw system calls (results are the kernel's, a negative error
 * number on failure; there is no errno), string helpers, unbuffered formatted output, and the
 * case registry that the runner in init.cpp walks. Freestanding: nothing here comes from a
 * host C library; numbers and layouts come from the project's user-visible headers.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <asm/unistd.h>
#include <quarn/errno.h>
#include <quarn/reboot.h>
#include <quarn/fcntl.h>

static inline long rt_syscall6(long nr, long a1, long a2, long a3, long a4, long a5, long a6)
{
	register long r10 asm("r10") = a4;
	register long r8 asm("r8") = a5;
	register long r9 asm("r9") = a6;
	long ret;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "a"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
		     : "rcx", "r11", "memory");
	return ret;
}

/* A call without arguments, as a C library makes it: only the number is loaded. */
static inline long rt_syscall0(long nr)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "a"(nr) : "rcx", "r11", "memory");
	return ret;
}

static inline long rt_syscall(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
			      long a5 = 0, long a6 = 0)
{
	return rt_syscall6(nr, a1, a2, a3, a4, a5, a6);
}

/* Wait-status decoding: exit code in bits 8-15, terminating signal in bits 0-6, bit 7 core. */
static inline bool rt_wifexited(int status) { return (status & 0x7f) == 0; }
static inline int rt_wexitstatus(int status) { return (status >> 8) & 0xff; }
static inline bool rt_wifsignaled(int status) { return (status & 0x7f) != 0 && (status & 0x7f) != 0x7f; }
static inline int rt_wtermsig(int status) { return status & 0x7f; }

enum : int { RT_SIGKILL = 9, RT_SIGALRM = 14 };

static inline long rt_write(int fd, const void *buf, size_t len)
{
	return rt_syscall(__NR_write, fd, (long)buf, (long)len);
}
static inline long rt_getpid() { return rt_syscall(__NR_getpid); }
static inline long rt_fork() { return rt_syscall(__NR_fork); }
static inline long rt_setpgid(long pid, long pgid) { return rt_syscall(__NR_setpgid, pid, pgid); }
static inline long rt_alarm(unsigned int seconds) { return rt_syscall(__NR_alarm, seconds); }
static inline long rt_kill(long pid, int sig) { return rt_syscall(__NR_kill, pid, sig); }
static inline long rt_wait4(long pid, int *status, int options, void *rusage)
{
	return rt_syscall(__NR_wait4, pid, (long)status, options, (long)rusage);
}
static inline long rt_close(int fd) { return rt_syscall(__NR_close, fd); }
static inline long rt_read(int fd, void *buf, size_t len)
{
	return rt_syscall(__NR_read, fd, (long)buf, (long)len);
}
static inline long rt_open(const char *path, int flags, int mode = 0)
{
	return rt_syscall(__NR_open, (long)path, flags, mode);
}
static inline long rt_unlink(const char *path) { return rt_syscall(__NR_unlink, (long)path); }
static inline long rt_fcntl(int fd, int cmd, long arg = 0) { return rt_syscall(__NR_fcntl, fd, cmd, arg); }
static inline long rt_execve(const char *path, const char *const *argv, const char *const *envp)
{
	return rt_syscall(__NR_execve, (long)path, (long)argv, (long)envp);
}
static inline long rt_execveat(int fd, const char *path, const char *const *argv,
			       const char *const *envp, int flags)
{
	return rt_syscall(__NR_execveat, fd, (long)path, (long)argv, (long)envp, flags);
}
/* Writes the whole buffer to a new file at path with the given mode; 0 or a negative error. */
long rt_write_file(const char *path, const void *data, size_t len, int mode);
/* Forks; the child calls fn(arg) and exits with its result. The parent gets the wait status. */
int rt_run_child(int (*fn)(void *), void *arg);
[[noreturn]] void rt_exit(int code);
long rt_reboot(unsigned int cmd);

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
}

/* Formats into buf (always terminated when size > 0); returns the length it wanted. */
int rt_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int rt_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* One write(2) to standard output per call: lines from several processes never interleave. */
int rt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The process's start-up vectors, set before main runs; rt_start_sp is the entry stack pointer. */
extern long *rt_start_sp;
extern char **rt_environ;
extern unsigned long *rt_auxv;
const char *rt_getenv(const char *name);
unsigned long rt_getauxval(unsigned long type);

/*
 * Test cases: UCASE(suite, name) { ... } defines a case; the runner runs each in a child
 * process of its own group with an alarm, and a case passes when that child exits with 0.
 * UCHECK and UCHECK_EQ report the failing expression with its values and end the case.
 */
struct ucase {
	const char *suite;
	const char *name;
	void (*fn)();
	unsigned int timeout_s;
	bool solo; /* run only when the selection names its suite or the case itself */
};

#define UCASE_T(suite, name, timeout)                                                      \
	static void ucase_fn_##suite##_##name();                                           \
	__attribute__((used, section("ucases"), aligned(8))) static const struct ucase     \
		ucase_##suite##_##name = { #suite, #name, ucase_fn_##suite##_##name, timeout, false }; \
	static void ucase_fn_##suite##_##name()
#define UCASE(suite, name) UCASE_T(suite, name, 10)
/* A heavy case (memory exhaustion, long stress) that a full run skips: its own ctest entry names it. */
#define UCASE_SOLO(suite, name, timeout)                                                   \
	static void ucase_fn_##suite##_##name();                                           \
	__attribute__((used, section("ucases"), aligned(8))) static const struct ucase     \
		ucase_##suite##_##name = { #suite, #name, ucase_fn_##suite##_##name, timeout, true }; \
	static void ucase_fn_##suite##_##name()

[[noreturn]] void rt_check_failed(const char *file, int line, const char *what);
[[noreturn]] void rt_check_eq_failed(const char *file, int line, const char *a, const char *b,
				     long va, long vb);

#define UCHECK(cond)                                                                       \
	do {                                                                               \
		if (!(cond))                                                               \
			rt_check_failed(__FILE__, __LINE__, #cond);                        \
	} while (0)
#define UCHECK_EQ(a, b)                                                                    \
	do {                                                                               \
		long ucheck_a_ = (long)(a), ucheck_b_ = (long)(b);                         \
		if (ucheck_a_ != ucheck_b_)                                                \
			rt_check_eq_failed(__FILE__, __LINE__, #a, #b, ucheck_a_, ucheck_b_); \
	} while (0)

/* The registered cases, in link order. */
extern "C" const struct ucase __start_ucases[], __stop_ucases[];

int main(int argc, char **argv, char **envp);

/*
 * Programs that cases execute: /init run with "utest_probe=NAME" in its environment calls the
 * probe instead of the runner, and exits with the probe's result (0 when the start-up state it
 * checks is right). Probes are defined by the cases that use them.
 */
struct uprobe {
	const char *name;
	int (*fn)(int argc, char **argv, char **envp);
};
#define UPROBE(pname)                                                                      \
	static int uprobe_fn_##pname(int argc, char **argv, char **envp);                  \
	__attribute__((used, section("uprobes"), aligned(8))) static const struct uprobe   \
		uprobe_##pname = { #pname, uprobe_fn_##pname };                            \
	static int uprobe_fn_##pname(int argc, char **argv, char **envp)
/* Weak: a program without probes (the benchmark program) has no such section. */
extern "C" const struct uprobe __start_uprobes[] __attribute__((weak)),
	__stop_uprobes[] __attribute__((weak));
/* Runs the named probe; 127 when there is none. */
int rt_run_probe(const char *name, int argc, char **argv, char **envp);
