/*
 * The x32 test runtime: start-up, 64-bit SYSCALL with the x32 marker (results are the
 * kernel's, a negative error number on failure), string helpers and unbuffered output.
 * Freestanding, built with -mx32 against the project's own user-visible headers. Pointers
 * and longs are 32 bits here; system-call registers and time records are 64 bits.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <asm/unistd.h>
#include <quarn/errno.h>

typedef long long sreg_t;

/* The marker every x32 system-call number carries. */
#define X32_SYSCALL_BIT 0x40000000LL

/* A call with a raw number (the marker is not added). */
static inline sreg_t rawsys(sreg_t nr, sreg_t a = 0, sreg_t b = 0, sreg_t c = 0, sreg_t d = 0, sreg_t e = 0,
			    sreg_t f = 0)
{
	sreg_t ret;
	register sreg_t r10 asm("r10") = d;
	register sreg_t r8 asm("r8") = e;
	register sreg_t r9 asm("r9") = f;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
		     : "rcx", "r11", "memory");
	return ret;
}
/* An x32 call: the number of the shared table (__NR_*) or an x32 one (__NR_x32_*). */
static inline sreg_t xsys(sreg_t nr, sreg_t a = 0, sreg_t b = 0, sreg_t c = 0, sreg_t d = 0, sreg_t e = 0,
			  sreg_t f = 0)
{
	return rawsys(nr | X32_SYSCALL_BIT, a, b, c, d, e, f);
}
/* A pointer as a register value (zero-extended). */
#define P(x) ((sreg_t)(uintptr_t)(x))

[[noreturn]] void rtx_exit(int code);
size_t rtx_strlen(const char *s);
int rtx_strcmp(const char *a, const char *b);
int rtx_memcmp(const void *a, const void *b, size_t n);
void rtx_puts(int fd, const char *s);
/* "%s", "%d", "%u" and "%x" (int-sized), "%D" and "%X" (64-bit): enough for failure reports. */
void rtx_printf(const char *fmt, ...);

extern uint32_t *rtx_start_sp;
extern char **rtx_environ;
extern uint32_t *rtx_auxv;
uint32_t rtx_getauxval(uint32_t type);

/* A failed check prints the expression and ends the program with status 1. */
[[noreturn]] void rtx_check_failed(int line, const char *what, long long a, long long b);
#define CHECK(cond)                                                  \
	do {                                                         \
		if (!(cond))                                         \
			rtx_check_failed(__LINE__, #cond, 0, 0);     \
	} while (0)
#define CHECK_EQ(a, b)                                                           \
	do {                                                                     \
		long long __a = (long long)(a), __b = (long long)(b);            \
		if (__a != __b)                                                  \
			rtx_check_failed(__LINE__, #a " == " #b, __a, __b);      \
	} while (0)

/* Returns through the x32 rt_sigreturn (startx32.S). */
extern "C" void rtx_rt_sigreturn_restorer(void);

extern "C" void *memset(void *d, int c, size_t n);
extern "C" void *memcpy(void *d, const void *s, size_t n);

int main(int argc, char **argv, char **envp);
