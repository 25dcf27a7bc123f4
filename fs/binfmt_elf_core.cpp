/*
 * The ELF core file: a header, one PT_NOTE with the dumping thread's notes (status and
 * registers, process information, the killing signal, the auxiliary vector, the mapped files),
 * then one PT_LOAD per mapping with as much of its contents as the dump filter asks for.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/coredump.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/user_namespace.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/stacktrace.h>

namespace {

struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	const void *data;
};

unsigned int notesize(const struct memelfnote *en)
{
	unsigned int sz = sizeof(elf_note);
	sz += roundup(strlen(en->name) + 1, 4);
	sz += roundup(en->datasz, 4);
	return sz;
}

bool writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
	elf_note en;
	en.n_namesz = (Elf64_Word)(strlen(men->name) + 1);
	en.n_descsz = men->datasz;
	en.n_type = (Elf64_Word)men->type;
	return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) &&
	       dump_align(cprm, 4);
}

bool filter(unsigned long mm_flags, int bit)
{
	return mm_flags & (1UL << bit);
}

/* How much of a mapping goes into the file. */
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	unsigned long whole = vma->vm_end - vma->vm_start;

	if (vma->vm_ops && vma->vm_ops->name)
		return whole;
	if (vma->vm_flags & VM_DONTDUMP)
		return 0;
	if (vma->vm_flags & VM_HUGETLB)
		return filter(mm_flags, (vma->vm_flags & VM_SHARED) ? MMF_DUMP_HUGETLB_SHARED
								     : MMF_DUMP_HUGETLB_PRIVATE) ? whole : 0;
	if (vma->vm_flags & VM_IO)
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		bool unlinked = vma->vm_file && file_inode(vma->vm_file)->i_nlink == 0;
		if (filter(mm_flags, unlinked ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED))
			return whole;
		return 0;
	}
	if (vma->anon_vma && filter(mm_flags, MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (filter(mm_flags, MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	/* The first page of an ELF file mapping: enough to identify the object later. */
	if (filter(mm_flags, MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		u32 word;
		if (copy_from_user(&word, user_ptr<const u32>(vma->vm_start), sizeof(word)))
			return 0;
		if (!memcmp(&word, ELFMAG, SELFMAG))
			return PAGE_SIZE;
	}
	return 0;
}

void fill_prstatus(struct elf_prstatus *prs, struct task_struct *p, int signr)
{
	memset(prs, 0, sizeof(*prs));
	prs->pr_info.si_signo = prs->pr_cursig = (short)signr;
	prs->pr_sigpend = p->pending.signal.sig[0];
	prs->pr_sighold = p->blocked.sig[0];
	prs->pr_pid = task_pid_vnr(p);
	prs->pr_ppid = task_ppid_nr(p);
	prs->pr_pgrp = task_pgrp_vnr(p);
	prs->pr_sid = task_session_vnr(p);
	prs->pr_utime.tv_sec = (long)(p->utime / 1000000000ULL);
	prs->pr_utime.tv_usec = (long)(p->utime % 1000000000ULL / 1000);
	prs->pr_stime.tv_sec = (long)(p->stime / 1000000000ULL);
	prs->pr_stime.tv_usec = (long)(p->stime % 1000000000ULL / 1000);

	/* The general registers in the user register-set order: the entry frame, then segments. */
	const struct pt_regs *regs = task_pt_regs(p);
	static_assert(sizeof(struct pt_regs) == 21 * sizeof(elf_greg_t), "frame is the first 21 words");
	memcpy(prs->pr_reg, regs, sizeof(*regs));
	prs->pr_reg[21] = p->thread.fsbase;
	prs->pr_reg[22] = p->thread.gsbase;
	prs->pr_reg[23] = p->thread.ds;
	prs->pr_reg[24] = p->thread.es;
	prs->pr_reg[25] = p->thread.fsindex;
	prs->pr_reg[26] = p->thread.gsindex;
}

void fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	memset(psinfo, 0, sizeof(*psinfo));
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (!copy_from_user(psinfo->pr_psargs, user_ptr<const char>(mm->arg_start), len)) {
		for (unsigned long i = 0; i < len; i++)
			if (psinfo->pr_psargs[i] == 0)
				psinfo->pr_psargs[i] = ' ';
		psinfo->pr_psargs[len] = 0;
	}
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_ppid = task_ppid_nr(p);
	psinfo->pr_pgrp = task_pgrp_vnr(p);
	psinfo->pr_sid = task_session_vnr(p);
	/* A running task dumps: state 0, 'R'. */
	psinfo->pr_state = 0;
	psinfo->pr_sname = 'R';
	psinfo->pr_zomb = 0;
	psinfo->pr_nice = (char)(p->static_prio - 120);
	psinfo->pr_flag = p->flags;
	const struct cred *cred = current_cred();
	psinfo->pr_uid = from_kuid_munged(cred->user_ns, cred->uid);
	psinfo->pr_gid = from_kgid_munged(cred->user_ns, cred->gid);
	memcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
}

/* NT_FILE: count, page size, (start, end, offset) per file mapping, then the names. */
void *fill_files_note(struct mm_struct *mm, unsigned int *size)
{
	unsigned long count = 0;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma->vm_file)
			count++;
	unsigned long names_size = count * 64 + 256;
	for (;;) {
		unsigned long total = (2 + 3 * count) * sizeof(long) + names_size;
		if (total > (4UL << 20))
			return nullptr;
		long *data = (long *)kzalloc(total, GFP_KERNEL);
		if (!data)
			return nullptr;
		data[0] = (long)count;
		data[1] = PAGE_SIZE;
		long *start_end_ofs = data + 2;
		char *name_base = (char *)(start_end_ofs + 3 * count), *name_curpos = name_base;
		unsigned long remaining = names_size, n = 0;
		bool overflow = false;
		for (struct vm_area_struct *vma = mm->mmap; vma && !overflow; vma = vma->vm_next) {
			if (!vma->vm_file)
				continue;
			char *filename = file_path(vma->vm_file, name_curpos, (int)remaining);
			if (IS_ERR(filename)) {
				overflow = true;
				break;
			}
			size_t l = strlen(filename) + 1;
			memmove(name_curpos, filename, l);
			name_curpos += l;
			remaining -= l;
			start_end_ofs[3 * n] = (long)vma->vm_start;
			start_end_ofs[3 * n + 1] = (long)vma->vm_end;
			start_end_ofs[3 * n + 2] = (long)vma->vm_pgoff;
			n++;
		}
		if (overflow) {
			kfree(data);
			names_size *= 2;
			continue;
		}
		*size = (unsigned int)((char *)name_curpos - (char *)data);
		return data;
	}
}

} // namespace

int elf_core_dump(struct coredump_params *cprm)
{
	struct task_struct *p = current;
	struct mm_struct *mm = p->mm;
	int segs = mm->map_count + 1; /* the mappings and the note header */
	int has_dumped = 0;

	/* Notes of the dumping thread, in file order. */
	struct elf_prstatus *prstatus = (struct elf_prstatus *)kmalloc(sizeof(*prstatus), GFP_KERNEL);
	struct elf_prpsinfo *psinfo = (struct elf_prpsinfo *)kmalloc(sizeof(*psinfo), GFP_KERNEL);
	u8 *siginfo = (u8 *)kzalloc(128, GFP_KERNEL);
	unsigned long *vma_sizes = (unsigned long *)kmalloc_array(mm->map_count + 1,
								 sizeof(unsigned long), GFP_KERNEL);
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	unsigned int files_size = 0;
	void *files = fill_files_note(mm, &files_size);
	if (!prstatus || !psinfo || !siginfo || !vma_sizes || !page)
		goto out;

	{
		fill_prstatus(prstatus, p, cprm->siginfo->si_signo);
		fill_psinfo(psinfo, p, mm);
		memcpy(siginfo, cprm->siginfo, sizeof(*cprm->siginfo));
		unsigned int auxv_words = 0;
		while (mm->saved_auxv[auxv_words] != AT_NULL && auxv_words + 2 < AT_VECTOR_SIZE)
			auxv_words += 2;
		auxv_words += 2;

		struct memelfnote notes[5] = {
			{ "CORE", NT_PRSTATUS, sizeof(*prstatus), prstatus },
			{ "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo },
			{ "CORE", NT_SIGINFO, 128, siginfo },
			{ "CORE", NT_AUXV, (unsigned int)(auxv_words * sizeof(long)), mm->saved_auxv },
			{ "CORE", NT_FILE, files_size, files },
		};
		int nnotes = files ? 5 : 4;
		unsigned int notes_size = 0;
		for (int i = 0; i < nnotes; i++)
			notes_size += notesize(&notes[i]);

		has_dumped = 1;

		elfhdr elf;
		memset(&elf, 0, sizeof(elf));
		memcpy(elf.e_ident, ELFMAG, SELFMAG);
		elf.e_ident[EI_CLASS] = ELF_CLASS;
		elf.e_ident[EI_DATA] = ELF_DATA;
		elf.e_ident[EI_VERSION] = EV_CURRENT;
		elf.e_type = ET_CORE;
		elf.e_machine = ELF_ARCH;
		elf.e_version = EV_CURRENT;
		elf.e_phoff = sizeof(elfhdr);
		elf.e_ehsize = sizeof(elfhdr);
		elf.e_phentsize = sizeof(elf_phdr);
		elf.e_phnum = segs >= PN_XNUM ? PN_XNUM : (Elf64_Half)segs;

		loff_t offset = sizeof(elfhdr) + (loff_t)segs * sizeof(elf_phdr);
		elf_phdr phdr;
		memset(&phdr, 0, sizeof(phdr));
		phdr.p_type = PT_NOTE;
		phdr.p_offset = offset;
		phdr.p_filesz = notes_size;
		offset += notes_size;
		loff_t dataoff = offset = roundup(offset, (loff_t)ELF_EXEC_PAGESIZE);

		unsigned long total = 0;
		int i = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, i++) {
			vma_sizes[i] = vma_dump_size(vma, cprm->mm_flags);
			total += vma_sizes[i];
		}
		loff_t e_shoff = dataoff + total;
		if (segs >= PN_XNUM) {
			elf.e_shoff = e_shoff;
			elf.e_shentsize = sizeof(elf_shdr);
			elf.e_shnum = 1;
		}

		if (!dump_emit(cprm, &elf, sizeof(elf)) || !dump_emit(cprm, &phdr, sizeof(phdr)))
			goto out;
		i = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, i++) {
			elf_phdr ph;
			memset(&ph, 0, sizeof(ph));
			ph.p_type = PT_LOAD;
			ph.p_offset = offset;
			ph.p_vaddr = vma->vm_start;
			ph.p_filesz = vma_sizes[i];
			ph.p_memsz = vma->vm_end - vma->vm_start;
			offset += ph.p_filesz;
			ph.p_flags = (vma->vm_flags & VM_READ ? PF_R : 0) |
				     (vma->vm_flags & VM_WRITE ? PF_W : 0) |
				     (vma->vm_flags & VM_EXEC ? PF_X : 0);
			ph.p_align = ELF_EXEC_PAGESIZE;
			if (!dump_emit(cprm, &ph, sizeof(ph)))
				goto out;
		}
		for (int n = 0; n < nnotes; n++)
			if (!writenote(&notes[n], cprm))
				goto out;
		if (!dump_skip(cprm, (size_t)(dataoff - cprm->pos)))
			goto out;

		i = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, i++) {
			unsigned long end = vma->vm_start + vma_sizes[i];
			for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
				/* A page that cannot be read (never present, no access) is a hole. */
				bool ok = !copy_from_user(page, user_ptr<const char>(addr), PAGE_SIZE);
				if (!(ok ? dump_emit(cprm, page, PAGE_SIZE) : dump_skip(cprm, PAGE_SIZE)))
					goto out;
			}
		}
		dump_truncate(cprm);
		if (segs >= PN_XNUM) {
			elf_shdr shdr;
			memset(&shdr, 0, sizeof(shdr));
			shdr.sh_type = SHT_NULL;
			shdr.sh_size = elf.e_shnum;
			shdr.sh_link = elf.e_shstrndx;
			shdr.sh_info = (Elf64_Word)segs;
			if (!dump_emit(cprm, &shdr, sizeof(shdr)))
				goto out;
		}
	}
out:
	kfree(files);
	kfree(page);
	kfree(vma_sizes);
	kfree(siginfo);
	kfree(psinfo);
	kfree(prstatus);
	return has_dumped;
}
