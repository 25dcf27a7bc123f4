/*
 * The ELF loader built for 32-bit files: ia32 programs (i386 and i486 machines) and x32 ones
 * (ELFCLASS32 x86-64). The algorithm is fs/binfmt_elf.cpp's, included here with the 32-bit
 * records, the 32-bit task set-up and the 32-bit address limits.
 */
#include <quarn/kernel.h>
#include <quarn/elf.h>
#include <quarn/binfmts.h>
#include <quarn/coredump.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <asm/compat_task.h>
#include <asm/vdso.h>

#define ELF_LOADER_COMPAT 1

/* The 32-bit records under the names the loader uses. */
#define elfhdr		Elf32_Ehdr
#define elf_phdr	Elf32_Phdr
#define elf_addr_t	Elf32_Addr
#undef ELF_CLASS
#define ELF_CLASS	ELFCLASS32
#undef ELF_PLATFORM
#define ELF_PLATFORM	"i686"

/* This build's functions are its own (the 64-bit build exports its names). */
#define ELF_LOADER_EXPORT static
#define elf_check_exec_header	compat_elf_check_exec_header
#define elf_phdrs_size		compat_elf_phdrs_size
#define total_mapping_size	compat_total_mapping_size
#define create_elf_tables	compat_create_elf_tables

#define elf_check_arch(ex) \
	((ex)->e_machine == EM_386 || (ex)->e_machine == EM_486 || (ex)->e_machine == EM_X86_64)
#define ELF_LOADER_SET_PERSONALITY(ex)	set_personality_ia32((ex)->e_machine == EM_X86_64)
#define ELF_LOADER_DYN_BASE		compat_elf_et_dyn_base(current)
#define ELF_LOADER_FORMAT		compat_elf_format
#define ELF_LOADER_EXTRA_PAGES		compat_arch_setup_additional_pages
#define ELF_LOADER_START_THREAD		compat_start_thread
#define ELF_LOADER_DATA_SELECTOR	__USER_DS
#define ELF_LOADER_AT_SYSINFO		vdso32_symbol(vdso_image_32.sym___kernel_vsyscall)

/* The format record names the loader's functions, which the included source defines. */
static int load_elf_binary(struct quarn_binprm *bprm);
static int load_elf_library(struct file *file);

static struct quarn_binfmt compat_elf_format = {
	.lh = {},
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = compat_elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

#include "binfmt_elf.cpp"


/* After the 64-bit format, at the same level. */
static int __init init_compat_elf_binfmt(void)
{
	register_binfmt(&compat_elf_format);
	return 0;
}
core_initcall_sync(init_compat_elf_binfmt);
