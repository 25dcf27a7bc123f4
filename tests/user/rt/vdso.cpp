/* Finding the vDSO's functions: see vdso.h. */
#include "vdso.h"

bool rt_vdso_parse(unsigned long base, rt_vdso *v)
{
	const auto *eh = (const Elf64_Ehdr *)base;
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh->e_type != ET_DYN || eh->e_machine != EM_X86_64)
		return false;
	const auto *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = nullptr;
	bool have_load = false;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD && !have_load) {
			v->bias = base + ph[i].p_offset - ph[i].p_vaddr;
			have_load = true;
		} else if (ph[i].p_type == PT_DYNAMIC) {
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
		}
	}
	if (!have_load || !dyn)
		return false;
	const unsigned int *hash = nullptr;
	unsigned long strsz = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			v->symtab = (const Elf64_Sym *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			v->strtab = (const char *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			hash = (const unsigned int *)(v->bias + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRSZ)
			strsz = dyn->d_un.d_val;
	}
	if (!v->symtab || !v->strtab || !hash)
		return false;
	v->nsyms = hash[1]; /* nchain: one entry per symbol */
	v->versioned = false;
	for (unsigned long i = 0; i + 9 < strsz; i++)
		if (!memcmp(v->strtab + i, "QUARN_2.6", 10))
			v->versioned = true;
	return true;
}

void *rt_vdso_sym(const rt_vdso *v, const char *name)
{
	for (unsigned long i = 0; i < v->nsyms; i++) {
		const Elf64_Sym *s = &v->symtab[i];
		if (s->st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s->st_info) != STT_FUNC)
			continue;
		if (!strcmp(v->strtab + s->st_name, name))
			return (void *)(v->bias + s->st_value);
	}
	return nullptr;
}
