/*
 * The vDSO as a program finds it: the image at AT_SYSINFO_EHDR parsed with nothing but the ELF
 * layouts, its exported functions looked up by name.
 */
#pragma once
#include "rt.h"
#include <quarn/elf.h>

struct rt_vdso {
	const Elf64_Sym *symtab;
	const char *strtab;
	unsigned long nsyms;
	unsigned long bias;
	bool versioned; /* the version name "QUARN_2.6" is among the strings */
};

/* Parses the image at base; false when it is not a 64-bit x86 shared object with symbols. */
bool rt_vdso_parse(unsigned long base, rt_vdso *v);
/* The address of the exported function name, or nullptr. */
void *rt_vdso_sym(const rt_vdso *v, const char *name);
