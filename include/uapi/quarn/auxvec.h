/* Auxiliary-vector entry types: the (type, value) pairs a new program finds above envp. */
#pragma once

#define AT_NULL		0	/* end of the vector */
#define AT_IGNORE	1
#define AT_EXECFD	2	/* descriptor of the program */
#define AT_PHDR		3	/* program headers of the program */
#define AT_PHENT	4	/* size of one program header */
#define AT_PHNUM	5	/* number of program headers */
#define AT_PAGESZ	6
#define AT_BASE		7	/* load address of the interpreter */
#define AT_FLAGS	8
#define AT_ENTRY	9	/* entry point of the program */
#define AT_NOTELF	10
#define AT_UID		11
#define AT_EUID		12
#define AT_GID		13
#define AT_EGID		14
#define AT_PLATFORM	15	/* address of the platform string */
#define AT_HWCAP	16
#define AT_CLKTCK	17	/* clock ticks per second of times(2) */
#define AT_SECURE	23	/* the exec changed privileges */
#define AT_BASE_PLATFORM 24
#define AT_RANDOM	25	/* address of 16 random bytes */
#define AT_HWCAP2	26
#define AT_EXECFN	31	/* address of the executed file's name */
#define AT_SYSINFO	32	/* 32-bit system-call entry in the vDSO */
#define AT_SYSINFO_EHDR	33	/* base of the vDSO */

/* Words of the saved copy of the vector kept with the address space. */
#define AT_VECTOR_SIZE	46
