/*
 * The ELF loader for 64-bit x86-64 programs: checks the file, maps its segments and its
 * interpreter's, builds the initial stack and starts the program.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/binfmts.h>
#include <quarn/elf.h>

int elf_check_exec_header(const elfhdr *ex)
{
	if (memcmp(ex->e_ident, ELFMAG, SELFMAG) != 0)
		return -ENOEXEC;
	/* A 32-bit file of the same machine (x32) is the compatibility loader's. */
	if (ex->e_ident[EI_CLASS] != ELF_CLASS)
		return -ENOEXEC;
	if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN)
		return -ENOEXEC;
	if (ex->e_machine != ELF_ARCH)
		return -ENOEXEC;
	return 0;
}

unsigned long elf_phdrs_size(const elfhdr *ex)
{
	if (ex->e_phentsize != sizeof(elf_phdr))
		return 0;
	unsigned long size = (unsigned long)ex->e_phnum * sizeof(elf_phdr);
	if (size < ELF_MIN_PHDRS_BYTES || size > ELF_MAX_PHDRS_BYTES)
		return 0;
	return size;
}

unsigned long total_mapping_size(const elf_phdr *phdr, int nr)
{
	int first = -1, last = -1;
	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		if (first < 0)
			first = i;
		last = i;
	}
	if (first < 0)
		return 0;
	return phdr[last].p_vaddr + phdr[last].p_memsz - ELF_PAGESTART(phdr[first].p_vaddr);
}
