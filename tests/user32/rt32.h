/*
 * The 32-bit test runtime: start-up, int $0x80 system calls (results are the kernel's, a
 * negative error number on failure), string helpers and unbuffered output. Freestanding, built
 * with -m32 against the project's own user-visible headers.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <asm/unistd.h>
#include <quarn/errno.h>

/* int $0x80 with the number and up to six arguments (start32.S). */
extern "C" long rt32_syscall6(long nr, long a, long b, long c, long d, long e, long f);
static inline long sys32(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return rt32_syscall6(nr, a, b, c, d, e, f);
}

[[noreturn]] void rt32_exit(int code);
size_t rt32_strlen(const char *s);
int rt32_strcmp(const char *a, const char *b);
void rt32_puts(int fd, const char *s);
/* "%s", "%d", "%u" and "%x" only: enough for failure reports. */
void rt32_printf(const char *fmt, ...);

extern uint32_t *rt32_start_sp;
extern char **rt32_environ;
extern uint32_t *rt32_auxv;
uint32_t rt32_getauxval(uint32_t type);

/* A failed check prints the expression and ends the program with status 1. */
[[noreturn]] void rt32_check_failed(int line, const char *what, long a, long b);
#define CHECK(cond)                                                  \
	do {                                                         \
		if (!(cond))                                         \
			rt32_check_failed(__LINE__, #cond, 0, 0);    \
	} while (0)
#define CHECK_EQ(a, b)                                                           \
	do {                                                                     \
		long __a = (long)(a), __b = (long)(b);                           \
		if (__a != __b)                                                  \
			rt32_check_failed(__LINE__, #a " == " #b, __a, __b);     \
	} while (0)

extern "C" void rt32_sigreturn_restorer(void);
extern "C" void rt32_rt_sigreturn_restorer(void);

int main(int argc, char **argv, char **envp);
