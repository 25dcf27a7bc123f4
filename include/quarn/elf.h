/*
 * The kernel's view of ELF: the native class's record names, the loader's numbers, and the
 * note descriptors written into core files.
 */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/elf.h>
#include <uapi/quarn/auxvec.h>

typedef Elf64_Ehdr elfhdr;
typedef Elf64_Phdr elf_phdr;
typedef Elf64_Shdr elf_shdr;
typedef Elf64_Nhdr elf_note;
typedef Elf64_Addr elf_addr_t;

#define ELF_CLASS	ELFCLASS64
#define ELF_DATA	ELFDATA2LSB
#define ELF_ARCH	EM_X86_64
#define ELF_PLATFORM	"x86_64"
#define ELF_EXEC_PAGESIZE 4096
#define ELF_MIN_ALIGN	4096
#define ELF_PAGESTART(v)  ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v)  (((v) + ELF_MIN_ALIGN - 1) & ~(unsigned long)(ELF_MIN_ALIGN - 1))

/* Base of a position-independent program that has an interpreter: 2/3 of the user space. */
#define ELF_ET_DYN_BASE	0x555555554aaaUL
/* Largest program-header table the loader reads. */
#define ELF_MIN_PHDRS_BYTES 1
#define ELF_MAX_PHDRS_BYTES 4096
/* Interpreter path bounds, terminating zero included. */
#define ELF_INTERP_MIN	2
#define ELF_INTERP_MAX	4096

/* AT_HWCAP: CPUID leaf 1's EDX of the boot CPU; AT_HWCAP2: the second word. */
#define ELF_HWCAP	(boot_cpu_data.x86_capability[CPUID_1_EDX])
#define ELF_HWCAP2	(elf_hwcap2)
/* AT_CLKTCK: ticks per second as times(2) counts them. */
#define ELF_CLKTCK	100

/* Words of the auxiliary vector saved with the address space. */
#define AT_VECTOR_WORDS	AT_VECTOR_SIZE

/* Core-file note descriptors (x86-64). */
struct elf_siginfo {
	int si_signo;
	int si_code;
	int si_errno;
};

struct elf_timeval64 {
	long tv_sec;
	long tv_usec;
};

#define ELF_NGREG 27
typedef unsigned long elf_greg_t;
typedef elf_greg_t elf_gregset_t[ELF_NGREG];

struct elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	unsigned long pr_sigpend;
	unsigned long pr_sighold;
	int pr_pid;
	int pr_ppid;
	int pr_pgrp;
	int pr_sid;
	struct elf_timeval64 pr_utime;
	struct elf_timeval64 pr_stime;
	struct elf_timeval64 pr_cutime;
	struct elf_timeval64 pr_cstime;
	elf_gregset_t pr_reg;
	int pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 336, "NT_PRSTATUS descriptor");

#define ELF_PRARGSZ 80
struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	unsigned long pr_flag;
	unsigned int pr_uid;
	unsigned int pr_gid;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(struct elf_prpsinfo) == 136, "NT_PRPSINFO descriptor");

/*
 * Checks of a file header and program-header table that need nothing but the bytes: shared by
 * the loader and its tests. Each returns 0 or the loader's error.
 */
int elf_check_exec_header(const elfhdr *ex);
unsigned long elf_phdrs_size(const elfhdr *ex);
unsigned long total_mapping_size(const elf_phdr *phdr, int nr);
