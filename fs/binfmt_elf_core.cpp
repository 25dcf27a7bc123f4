/*
 * The ELF core file: a header, one PT_NOTE with the notes of the process (information, the
 * killing signal, the auxiliary vector, the mapped files) and of each thread (status and every
 * register set of its view), then one PT_LOAD per mapping with as much of its contents as the
 * dump filter asks for. The 64-bit format writes ELFCLASS64 files, the compat format
 * ELFCLASS32 ones with the 32-bit records.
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
#include <quarn/regset.h>
#include <quarn/signal.h>
#include <quarn/uid16.h>
#include <quarn/pid_namespace.h>
#include <quarn/sched/cputime.h>
#include <quarn/rcupdate.h>
#include <quarn/time64.h>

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


/*
 * The record layouts of one file class. The 64-bit format writes the 64-bit records; the compat
 * format the 32-bit ones (an x32 task's general registers stay the 216-byte image).
 */
struct core_layout {
	u8 ei_class;
	unsigned int word;		/* auxiliary-vector and NT_FILE words */
	/* status record */
	unsigned int prs_size, prs_word, prs_reg, prs_times;
	/* process record */
	unsigned int psi_size, psi_flag_size, psi_id_size, psi_uid, psi_pid, psi_fname;
};

const struct core_layout layout64 = { ELFCLASS64, 8, 336, 8, 112, 48, 136, 8, 4, 16, 24, 40 };
const struct core_layout layout32 = { ELFCLASS32, 4, 296, 4, 72, 40, 124, 4, 2, 8, 12, 28 };

void put_word(u8 *buf, unsigned int off, u64 v, unsigned int size)
{
	switch (size) {
	case 1: buf[off] = (u8)v; break;
	case 2: { u16 x = (u16)v; memcpy(buf + off, &x, 2); break; }
	case 4: { u32 x = (u32)v; memcpy(buf + off, &x, 4); break; }
	default: memcpy(buf + off, &v, 8); break;
	}
}

struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	u8 *prstatus;
	struct memelfnote notes[];	/* one per register set of the view */
};

struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo, signote, auxv, files;
	u8 csigdata[128];
	size_t size;
	unsigned int thread_notes;
	unsigned int nsets;		/* entries of each thread's notes: the view's sets */
};

void put_time(const struct core_layout *l, u8 *buf, unsigned int off, u64 ns)
{
	put_word(buf, off, ns / NSEC_PER_SEC, l->prs_word);
	put_word(buf, off + l->prs_word, ns % NSEC_PER_SEC / NSEC_PER_USEC, l->prs_word);
}

void fill_prstatus(const struct core_layout *l, u8 *prs, struct task_struct *p, int signr)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	unsigned int w = l->prs_word;

	put_word(prs, 0, (u32)signr, 4);
	put_word(prs, 12, (u16)signr, 2);
	put_word(prs, 16, p->pending.signal.sig[0], w);
	put_word(prs, 16 + w, p->blocked.sig[0], w);
	unsigned int ids = 16 + 2 * w;
	put_word(prs, ids, (u32)task_pid_nr_ns(p, ns), 4);
	put_word(prs, ids + 4, (u32)task_ppid_nr_ns(p, ns), 4);
	put_word(prs, ids + 8, (u32)task_pgrp_nr_ns(p, ns), 4);
	put_word(prs, ids + 12, (u32)task_session_nr_ns(p, ns), 4);

	u64 utime = p->utime, stime = p->stime;
	if (thread_group_leader(p)) {
		/* The leader reports the whole group's time. */
		struct task_cputime cputime;
		thread_group_cputime(p, &cputime);
		utime = cputime.utime;
		stime = cputime.stime;
	}
	put_time(l, prs, l->prs_times, utime);
	put_time(l, prs, l->prs_times + 2 * w, stime);
	put_time(l, prs, l->prs_times + 4 * w, p->signal->cutime);
	put_time(l, prs, l->prs_times + 6 * w, p->signal->cstime);
}

int fill_psinfo(const struct core_layout *l, u8 *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	unsigned int psargs = l->psi_fname + 16;

	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(psinfo + psargs, user_ptr<const char>(mm->arg_start), len))
		return -EFAULT;
	for (unsigned long i = 0; i < len; i++)
		if (psinfo[psargs + i] == 0)
			psinfo[psargs + i] = ' ';
	psinfo[psargs + len] = 0;

	put_word(psinfo, l->psi_pid, (u32)task_pid_nr_ns(p, ns), 4);
	put_word(psinfo, l->psi_pid + 4, (u32)task_ppid_nr_ns(p, ns), 4);
	put_word(psinfo, l->psi_pid + 8, (u32)task_pgrp_nr_ns(p, ns), 4);
	put_word(psinfo, l->psi_pid + 12, (u32)task_session_nr_ns(p, ns), 4);

	/* The state letter: index of the lowest state bit plus one, 0 for a running task. */
	long state = READ_ONCE(p->state);
	int i = state ? __builtin_ctzl((unsigned long)state) + 1 : 0;
	char sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo[0] = (u8)i;
	psinfo[1] = (u8)sname;
	psinfo[2] = sname == 'Z';
	psinfo[3] = (u8)(p->static_prio - 120);
	put_word(psinfo, 4 + (l->psi_flag_size == 8 ? 4 : 0), p->flags, l->psi_flag_size);

	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	uid_t uid = from_kuid_munged(cred->user_ns, cred->uid);
	gid_t gid = from_kgid_munged(cred->user_ns, cred->gid);
	rcu_read_unlock();
	if (l->psi_id_size == 2) {
		put_word(psinfo, l->psi_uid, high2lowuid(uid), 2);
		put_word(psinfo, l->psi_uid + 2, high2lowgid(gid), 2);
	} else {
		put_word(psinfo, l->psi_uid, uid, 4);
		put_word(psinfo, l->psi_uid + 4, gid, 4);
	}
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, p);
	memcpy(psinfo + l->psi_fname, comm, 16);
	return 0;
}

/*
 * NT_FILE: count, page size, (start, end, page offset) per file mapping in words of the class,
 * then the names one after another. Null when the estimate cannot be met.
 */
void *fill_files_note(const struct core_layout *l, struct mm_struct *mm, unsigned int *size)
{
	const unsigned int w = l->word;
	unsigned long count = mm->map_count;

	if (count > UINT_MAX / 64)
		return nullptr;
	unsigned long estimate = count * 64;
	for (;;) {
		unsigned long names_ofs = (2 + 3 * count) * w;
		unsigned long total = round_up(estimate, PAGE_SIZE);
		if (total >= (4UL << 20) || total <= names_ofs)
			return nullptr;
		u8 *data = (u8 *)kvzalloc(total, GFP_KERNEL);
		if (!data)
			return nullptr;
		u8 *name_base = data + names_ofs, *name_curpos = name_base;
		unsigned long remaining = total - names_ofs, n = 0;
		bool overflow = false;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (!vma->vm_file)
				continue;
			char *filename = file_path(vma->vm_file, (char *)name_curpos, (int)remaining);
			if (IS_ERR(filename)) {
				if (PTR_ERR(filename) == -ENAMETOOLONG) {
					overflow = true;
					break;
				}
				continue;
			}
			size_t len = strlen(filename) + 1;
			memmove(name_curpos, filename, len);
			name_curpos += len;
			remaining -= len;
			unsigned long triple = (2 + 3 * n) * w;
			put_word(data, (unsigned int)triple, vma->vm_start, w);
			put_word(data, (unsigned int)(triple + w), vma->vm_end, w);
			put_word(data, (unsigned int)(triple + 2 * w), vma->vm_pgoff, w);
			n++;
		}
		if (overflow) {
			kvfree(data);
			estimate = estimate * 5 / 4;
			continue;
		}
		put_word(data, 0, n, w);
		put_word(data, w, PAGE_SIZE, w);
		/* Fewer file mappings than areas: the names move down over the unused triples. */
		if (n < count) {
			unsigned long shift = (count - n) * 3 * w;
			memmove(name_base - shift, name_base, (size_t)(name_curpos - name_base));
			name_curpos -= shift;
		}
		*size = (unsigned int)(name_curpos - data);
		return data;
	}
}

void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz, const void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

/* The status note and the register-set notes of one thread; false when memory runs out. */
bool fill_thread_core_info(const struct core_layout *l, struct elf_thread_core_info *t,
			   const struct user_regset_view *view, long signr, size_t *total)
{
	const struct user_regset *rs0 = &view->regsets[0];
	unsigned int regsize = regset_size(t->task, rs0);
	unsigned int fpvalid = l->prs_reg + regsize;
	/* An i386 task's status record ends with the word after its 68-byte register image. */
	unsigned int prs_size = l->ei_class == ELFCLASS32 && regsize < 216 ? fpvalid + 4 : l->prs_size;

	t->prstatus = (u8 *)kzalloc(l->prs_size, GFP_KERNEL);
	if (!t->prstatus)
		return false;
	fill_prstatus(l, t->prstatus, t->task, (int)signr);
	(void)rs0->get(t->task, rs0, 0, regsize, t->prstatus + l->prs_reg, user_ptr<void>());
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, prs_size, t->prstatus);
	*total += notesize(&t->notes[0]);
	if (rs0->writeback)
		rs0->writeback(t->task, rs0, 1);

	for (unsigned int i = 1; i < view->n; i++) {
		const struct user_regset *regset = &view->regsets[i];
		if (regset->writeback)
			regset->writeback(t->task, regset, 1);
		if (!regset->core_note_type || !regset->get)
			continue;
		if (regset->active && regset->active(t->task, regset) <= 0)
			continue;
		unsigned int size = regset_size(t->task, regset);
		if (!size)
			continue;
		void *data = kzalloc(size, GFP_KERNEL);
		if (!data)
			return false;
		if (regset->get(t->task, regset, 0, size, data, user_ptr<void>())) {
			kfree(data);
			continue;
		}
		if (regset->core_note_type != NT_PRFPREG) {
			fill_note(&t->notes[i], "QUARN", (int)regset->core_note_type, size, data);
		} else {
			fill_note(&t->notes[i], "CORE", NT_PRFPREG, size, data);
			put_word(t->prstatus, fpvalid, 1, 4);
		}
		*total += notesize(&t->notes[i]);
	}
	return true;
}

/*
 * Every note of the dump: the process-wide ones and, per thread (the dumping one first), the
 * status and register sets of the task's own view. False abandons the dump; the caller frees
 * `info` either way.
 */
bool fill_note_info(const struct core_layout *l, struct elf_note_info *info,
		    const struct user_regset_view **viewp, const struct kernel_siginfo *siginfo,
		    struct core_state *core_state)
{
	struct task_struct *dump_task = current;
	const struct user_regset_view *view = task_user_regset_view(dump_task);
	struct mm_struct *mm = dump_task->mm;

	*viewp = view;
	info->size = 0;
	info->thread = nullptr;

	u8 *psinfo = (u8 *)kzalloc(l->psi_size, GFP_KERNEL);
	if (!psinfo) {
		info->psinfo.data = nullptr;
		return false;
	}
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, l->psi_size, psinfo);

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type)
			info->thread_notes++;
	if (WARN_ON(info->thread_notes == 0) ||
	    WARN_ON(view->regsets[0].core_note_type != NT_PRSTATUS))
		return false;

	/* The dumping thread heads the list; the parked ones follow it. */
	info->nsets = view->n;
	size_t tsize = sizeof(struct elf_thread_core_info) + view->n * sizeof(struct memelfnote);
	struct core_thread *ct = &core_state->dumper;
	for (; ct; ct = ct->next) {
		struct elf_thread_core_info *t = (struct elf_thread_core_info *)kzalloc(tsize, GFP_KERNEL);
		if (!t)
			return false;
		t->task = ct->task;
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(l, t, view, siginfo->si_signo, &info->size))
			return false;

	(void)fill_psinfo(l, psinfo, dump_task->group_leader, mm);
	info->size += notesize(&info->psinfo);

	if (l->ei_class == ELFCLASS32)
		to_compat_siginfo((compat_siginfo_t *)info->csigdata, siginfo,
				  test_tsk_thread_flag(dump_task, TIF_X32));
	else
		memcpy(info->csigdata, siginfo, min(sizeof(*siginfo), sizeof(info->csigdata)));
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += notesize(&info->signote);

	/* The saved vector up to and including its terminating pair, in words of the class. */
	unsigned int pairs = 0, max_pairs = (unsigned int)(sizeof(mm->saved_auxv) / (2 * l->word));
	const u8 *auxv = (const u8 *)mm->saved_auxv;
	for (;;) {
		u64 key = 0;
		memcpy(&key, auxv + pairs * 2 * l->word, l->word);
		pairs++;
		if (key == AT_NULL || pairs == max_pairs)
			break;
	}
	fill_note(&info->auxv, "CORE", NT_AUXV, pairs * 2 * l->word, auxv);
	info->size += notesize(&info->auxv);

	unsigned int files_size = 0;
	void *files = fill_files_note(l, mm, &files_size);
	if (files) {
		fill_note(&info->files, "CORE", NT_FILE, files_size, files);
		info->size += notesize(&info->files);
	}
	return true;
}

bool write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next, first = false) {
		if (!writenote(&t->notes[0], cprm))
			return false;
		if (first) {
			if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
			    !writenote(&info->auxv, cprm))
				return false;
			if (info->files.data && !writenote(&info->files, cprm))
				return false;
		}
		for (unsigned int i = 1; i < info->nsets; i++)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return false;
	}
	return true;
}

void free_note_info(struct elf_note_info *info)
{
	unsigned int nsets = info->nsets;
	struct elf_thread_core_info *t = info->thread;
	while (t) {
		struct elf_thread_core_info *next = t->next;
		for (unsigned int i = 1; i < nsets; i++)
			kfree(t->notes[i].data);
		kfree(t->prstatus);
		kfree(t);
		t = next;
	}
	kfree(info->psinfo.data);
	kvfree(info->files.data);
}

/* --- the headers of either class ------------------------------------------------------------- */

/* The file header of one class: Ehdr, Phdr and Shdr are that class's records. */
template <typename Ehdr, typename Phdr, typename Shdr>
static int emit_elf_header_class(unsigned char ei_class, struct coredump_params *cprm,
				 const struct user_regset_view *view, int segs, loff_t e_shoff)
{
	Ehdr elf = {};
	memcpy(elf.e_ident, ELFMAG, SELFMAG);
	elf.e_ident[EI_CLASS] = ei_class;
	elf.e_ident[EI_DATA] = ELFDATA2LSB;
	elf.e_ident[EI_VERSION] = EV_CURRENT;
	elf.e_ident[EI_OSABI] = view->ei_osabi;
	elf.e_type = ET_CORE;
	elf.e_machine = view->e_machine;
	elf.e_version = EV_CURRENT;
	elf.e_flags = view->e_flags;
	elf.e_phoff = sizeof(elf);
	elf.e_ehsize = sizeof(elf);
	elf.e_phentsize = sizeof(Phdr);
	elf.e_phnum = segs >= PN_XNUM ? PN_XNUM : (u16)segs;
	if (segs >= PN_XNUM) {
		elf.e_shoff = (decltype(elf.e_shoff))e_shoff;
		elf.e_shentsize = sizeof(Shdr);
		elf.e_shnum = 1;
	}
	return dump_emit(cprm, &elf, sizeof(elf));
}

int emit_elf_header(const struct core_layout *l, struct coredump_params *cprm,
		    const struct user_regset_view *view, int segs, loff_t e_shoff)
{
	if (l->ei_class == ELFCLASS64)
		return emit_elf_header_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(ELFCLASS64, cprm,
										  view, segs, e_shoff);
	return emit_elf_header_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(ELFCLASS32, cprm, view,
									  segs, e_shoff);
}

int emit_phdr(const struct core_layout *l, struct coredump_params *cprm, u32 type, u32 flags,
	      u64 offset, u64 vaddr, u64 filesz, u64 memsz, u64 align)
{
	if (l->ei_class == ELFCLASS64) {
		Elf64_Phdr ph = {};
		ph.p_type = type;
		ph.p_flags = flags;
		ph.p_offset = offset;
		ph.p_vaddr = vaddr;
		ph.p_filesz = filesz;
		ph.p_memsz = memsz;
		ph.p_align = align;
		return dump_emit(cprm, &ph, sizeof(ph));
	}
	Elf32_Phdr ph = {};
	ph.p_type = type;
	ph.p_flags = flags;
	ph.p_offset = (u32)offset;
	ph.p_vaddr = (u32)vaddr;
	ph.p_filesz = (u32)filesz;
	ph.p_memsz = (u32)memsz;
	ph.p_align = (u32)align;
	return dump_emit(cprm, &ph, sizeof(ph));
}

int emit_extnum_shdr(const struct core_layout *l, struct coredump_params *cprm, int segs)
{
	if (l->ei_class == ELFCLASS64) {
		Elf64_Shdr shdr = {};
		shdr.sh_type = SHT_NULL;
		shdr.sh_size = 1;
		shdr.sh_info = (Elf64_Word)segs;
		return dump_emit(cprm, &shdr, sizeof(shdr));
	}
	Elf32_Shdr shdr = {};
	shdr.sh_type = SHT_NULL;
	shdr.sh_size = 1;
	shdr.sh_info = (Elf32_Word)segs;
	return dump_emit(cprm, &shdr, sizeof(shdr));
}

int do_elf_core_dump(const struct core_layout *l, struct coredump_params *cprm)
{
	struct task_struct *p = current;
	struct mm_struct *mm = p->mm;
	int segs = mm->map_count + 1; /* the mappings and the note header */
	int has_dumped = 0;
	const unsigned int ehdr_size = l->ei_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
	const unsigned int phdr_size = l->ei_class == ELFCLASS64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
	const struct user_regset_view *view = task_user_regset_view(p);
	struct elf_note_info info = {};

	unsigned long *vma_sizes = (unsigned long *)kmalloc_array(mm->map_count + 1,
								 sizeof(unsigned long), GFP_KERNEL);
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!vma_sizes || !page)
		goto out;
	if (!fill_note_info(l, &info, &view, cprm->siginfo, cprm->core_state))
		goto out;

	{
		has_dumped = 1;

		loff_t offset = ehdr_size + (loff_t)segs * phdr_size;
		loff_t note_offset = offset;
		offset += info.size;
		loff_t dataoff = offset = roundup(offset, (loff_t)ELF_EXEC_PAGESIZE);

		unsigned long total = 0;
		int i = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, i++) {
			vma_sizes[i] = vma_dump_size(vma, cprm->mm_flags);
			total += vma_sizes[i];
		}
		loff_t e_shoff = dataoff + total;

		if (!emit_elf_header(l, cprm, view, segs, e_shoff) ||
		    !emit_phdr(l, cprm, PT_NOTE, 0, note_offset, 0, info.size, 0, 0))
			goto out;
		i = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, i++) {
			u32 flags = (vma->vm_flags & VM_READ ? PF_R : 0) |
				    (vma->vm_flags & VM_WRITE ? PF_W : 0) |
				    (vma->vm_flags & VM_EXEC ? PF_X : 0);
			if (!emit_phdr(l, cprm, PT_LOAD, flags, offset, vma->vm_start, vma_sizes[i],
				       vma->vm_end - vma->vm_start, ELF_EXEC_PAGESIZE))
				goto out;
			offset += vma_sizes[i];
		}
		if (!write_note_info(&info, cprm))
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
		if (segs >= PN_XNUM && !emit_extnum_shdr(l, cprm, segs))
			goto out;
	}
out:
	free_note_info(&info);
	kfree(page);
	kfree(vma_sizes);
	return has_dumped;
}

} // namespace

int elf_core_dump(struct coredump_params *cprm)
{
	return do_elf_core_dump(&layout64, cprm);
}

int compat_elf_core_dump(struct coredump_params *cprm)
{
	return do_elf_core_dump(&layout32, cprm);
}
