/*
 * The ELF loader: checks the file, maps its segments and its interpreter's, builds the initial
 * stack with the argument, environment and auxiliary vectors, and starts the program.
 *
 * This file is the 64-bit loader for x86-64 programs. fs/compat_binfmt_elf.cpp includes it
 * again with the 32-bit records and the 32-bit task set-up (ELF_LOADER_COMPAT): the hooks
 * below are what differs between the two builds.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/init.h>
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/coredump.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/fs.h>
#include <quarn/cred.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/stacktrace.h>
#include <asm/vdso.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/compat_task.h>

#ifndef ELF_LOADER_COMPAT
/* The 64-bit build. */
#define ELF_LOADER_EXPORT
#define elf_check_arch(ex)		((ex)->e_machine == ELF_ARCH)
#define ELF_LOADER_SET_PERSONALITY(ex)	set_personality_64bit()
#define ELF_LOADER_DYN_BASE		ELF_ET_DYN_BASE
#define ELF_LOADER_FORMAT		elf_format
#define ELF_LOADER_EXTRA_PAGES		arch_setup_additional_pages
#define ELF_LOADER_START_THREAD		start_thread
#define ELF_LOADER_DATA_SELECTOR	0
#endif

ELF_LOADER_EXPORT int elf_check_exec_header(const elfhdr *ex)
{
	if (memcmp(ex->e_ident, ELFMAG, SELFMAG) != 0)
		return -ENOEXEC;
	/* A file of the other class is the other build's. */
	if (ex->e_ident[EI_CLASS] != ELF_CLASS)
		return -ENOEXEC;
	if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN)
		return -ENOEXEC;
	if (!elf_check_arch(ex))
		return -ENOEXEC;
	return 0;
}

ELF_LOADER_EXPORT unsigned long elf_phdrs_size(const elfhdr *ex)
{
	if (ex->e_phentsize != sizeof(elf_phdr))
		return 0;
	unsigned long size = (unsigned long)ex->e_phnum * sizeof(elf_phdr);
	if (size < ELF_MIN_PHDRS_BYTES || size > ELF_MAX_PHDRS_BYTES)
		return 0;
	return size;
}

ELF_LOADER_EXPORT unsigned long total_mapping_size(const elf_phdr *phdr, int nr)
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

/* An address the mapping calls returned as an error, or one outside the user space. */
static bool bad_addr(unsigned long x)
{
	return x >= task_size_of(current);
}

static unsigned long task_size_now(void)
{
	return task_size_of(current);
}

static elf_phdr *load_elf_phdrs(const elfhdr *ex, struct file *file)
{
	unsigned long size = elf_phdrs_size(ex);
	if (!size)
		return nullptr;
	elf_phdr *phdrs = (elf_phdr *)kmalloc(size, GFP_KERNEL);
	if (!phdrs)
		return nullptr;
	loff_t pos = ex->e_phoff;
	ssize_t got = kernel_read(file, phdrs, size, &pos);
	if (got < 0 || (unsigned long)got != size) {
		kfree(phdrs);
		return nullptr;
	}
	return phdrs;
}

static int set_brk(unsigned long start, unsigned long end, int prot)
{
	start = ELF_PAGEALIGN(start);
	end = ELF_PAGEALIGN(end);
	if (end > start) {
		int err = vm_brk_flags(start, end - start, prot & PROT_EXEC ? VM_EXEC : 0);
		if (err)
			return err;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

/* Zeroes the rest of the page after the file data, so bss starts clean. */
static int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user(user_ptr<void>(elf_bss), nbyte))
			return -EFAULT;
	}
	return 0;
}

static int make_prot(u32 p_flags)
{
	int prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

static unsigned long elf_map(struct file *filep, unsigned long addr, const elf_phdr *eppnt,
			     int prot, int type, unsigned long total_size)
{
	unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
	addr = ELF_PAGESTART(addr);
	size = ELF_PAGEALIGN(size);
	if (!size)
		return addr;

	unsigned long map_addr;
	if (total_size) {
		total_size = ELF_PAGEALIGN(total_size);
		map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
		if (!bad_addr(map_addr))
			(void)vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(filep, addr, size, prot, type, off);
	}
	if ((type & MAP_FIXED_NOREPLACE) && PTR_ERR((void *)map_addr) == -EEXIST)
		pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
			task_pid_nr(current), current->comm, (void *)addr);
	return map_addr;
}

/* The interpreter's load address, or an error value (an address at or above the task size). */
static unsigned long load_elf_interp(const elfhdr *interp_ex, struct file *interpreter,
				     unsigned long no_base, const elf_phdr *interp_phdata)
{
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long last_bss = 0, elf_bss = 0;
	int bss_prot = 0;
	unsigned long error = ~0UL;

	if (interp_ex->e_type != ET_EXEC && interp_ex->e_type != ET_DYN)
		return error;
	if (!elf_check_arch(interp_ex) || !interpreter->f_op->mmap)
		return error;

	unsigned long total_size = total_mapping_size(interp_phdata, interp_ex->e_phnum);
	if (!total_size)
		return (unsigned long)-EINVAL;

	const elf_phdr *eppnt = interp_phdata;
	for (int i = 0; i < interp_ex->e_phnum; i++, eppnt++) {
		if (eppnt->p_type != PT_LOAD)
			continue;
		int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
		int elf_prot = make_prot(eppnt->p_flags);
		unsigned long vaddr = eppnt->p_vaddr;
		if (interp_ex->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_ex->e_type == ET_DYN)
			load_addr = -vaddr;

		unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot,
						 elf_type, total_size);
		total_size = 0;
		error = map_addr;
		if (bad_addr(map_addr))
			return error;

		if (!load_addr_set && interp_ex->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}

		unsigned long k = load_addr + eppnt->p_vaddr;
		if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz ||
		    eppnt->p_memsz > task_size_now() || task_size_now() - eppnt->p_memsz < k)
			return (unsigned long)-ENOMEM;

		k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
		if (k > last_bss) {
			last_bss = k;
			bss_prot = elf_prot;
		}
	}

	if (padzero(elf_bss))
		return (unsigned long)-EFAULT;
	elf_bss = ELF_PAGEALIGN(elf_bss);
	last_bss = ELF_PAGEALIGN(last_bss);
	if (last_bss > elf_bss) {
		int err = vm_brk_flags(elf_bss, last_bss - elf_bss, bss_prot & PROT_EXEC ? VM_EXEC : 0);
		if (err)
			return (unsigned long)(long)err;
	}
	return load_addr;
}

/* --- the initial stack -------------------------------------------------------------------- */

ELF_LOADER_EXPORT int create_elf_tables(struct quarn_binprm *bprm, const elfhdr *exec, unsigned long load_addr,
		      unsigned long interp_load_addr)
{
	struct mm_struct *mm = current->mm;
	const struct cred *cred = current_cred();
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;

	p = arch_align_stack(p);

	static const char k_platform[] = ELF_PLATFORM;
	size_t len = sizeof(k_platform);
	p -= len;
	unsigned long u_platform = p;
	if (copy_to_user(user_ptr<char>(u_platform), k_platform, len))
		return -EFAULT;

	unsigned char k_rand_bytes[16];
	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	p -= sizeof(k_rand_bytes);
	unsigned long u_rand_bytes = p;
	if (copy_to_user(user_ptr<unsigned char>(u_rand_bytes), k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;

	elf_addr_t *elf_info = (elf_addr_t *)mm->saved_auxv;
	int ei_index = 0;
#define NEW_AUX_ENT(id, val)                          \
	do {                                          \
		elf_info[ei_index++] = (id);          \
		elf_info[ei_index++] = (val);         \
	} while (0)
#ifdef ELF_LOADER_AT_SYSINFO
	/* A 32-bit program's system-call entry, before the vDSO's base. */
	if (unsigned long sysinfo = ELF_LOADER_AT_SYSINFO)
		NEW_AUX_ENT(AT_SYSINFO, (elf_addr_t)sysinfo);
#endif
	if (mm->context.vdso)
		NEW_AUX_ENT(AT_SYSINFO_EHDR, (elf_addr_t)(unsigned long)mm->context.vdso);
	NEW_AUX_ENT(AT_HWCAP, ELF_HWCAP);
	NEW_AUX_ENT(AT_PAGESZ, ELF_EXEC_PAGESIZE);
	NEW_AUX_ENT(AT_CLKTCK, ELF_CLKTCK);
	NEW_AUX_ENT(AT_PHDR, load_addr + exec->e_phoff);
	NEW_AUX_ENT(AT_PHENT, sizeof(elf_phdr));
	NEW_AUX_ENT(AT_PHNUM, exec->e_phnum);
	NEW_AUX_ENT(AT_BASE, interp_load_addr);
	NEW_AUX_ENT(AT_FLAGS, 0);
	NEW_AUX_ENT(AT_ENTRY, exec->e_entry);
	NEW_AUX_ENT(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
	NEW_AUX_ENT(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
	NEW_AUX_ENT(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
	NEW_AUX_ENT(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
	NEW_AUX_ENT(AT_SECURE, bprm->secureexec);
	NEW_AUX_ENT(AT_RANDOM, u_rand_bytes);
	NEW_AUX_ENT(AT_HWCAP2, ELF_HWCAP2);
	NEW_AUX_ENT(AT_EXECFN, bprm->exec);
	NEW_AUX_ENT(AT_PLATFORM, u_platform);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		NEW_AUX_ENT(AT_EXECFD, bprm->interp_data);
#undef NEW_AUX_ENT
	memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - ei_index * sizeof(elf_info[0]));
	ei_index += 2; /* the terminating pair */

	unsigned long items = (argc + 1) + (envc + 1) + 1;
	unsigned long sp = p - (ei_index + items) * sizeof(elf_addr_t);
	sp &= ~15UL;
	bprm->p = sp;

	struct vm_area_struct *vma = find_extend_vma(mm, bprm->p);
	if (!vma)
		return -EFAULT;

	user_ptr<elf_addr_t> up(sp);
	if (put_user((elf_addr_t)argc, up))
		return -EFAULT;
	up = up + 1;

	unsigned long s = mm->arg_start;
	/* Writes n string pointers from s on and the null that ends them; s ends past the strings. */
	auto put_pointers = [&](int n) -> int {
		while (n-- > 0) {
			if (put_user((elf_addr_t)s, up))
				return -EFAULT;
			up = up + 1;
			long l = strnlen_user(user_ptr<const char>(s), MAX_ARG_STRLEN);
			if (!l || l > (long)MAX_ARG_STRLEN)
				return -EINVAL;
			s += l;
		}
		if (put_user((elf_addr_t)0, up))
			return -EFAULT;
		up = up + 1;
		return 0;
	};
	mm->arg_end = mm->arg_start;
	int err = put_pointers(argc);
	if (err)
		return err;
	mm->arg_end = mm->env_start = s;
	err = put_pointers(envc);
	if (err)
		return err;
	mm->env_end = s;

	if (copy_to_user(up, elf_info, ei_index * sizeof(elf_addr_t)))
		return -EFAULT;
	return 0;
}

/* Clears every user register but the system-call result, and the segment state. */
static void elf_clear_user_regs(struct pt_regs *regs)
{
	regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = 0;
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;
	struct thread_struct *t = &current->thread;
	t->fsbase = t->gsbase = 0;
	t->fsindex = t->gsindex = 0;
	t->ds = t->es = ELF_LOADER_DATA_SELECTOR;
}

/* --- the loader --------------------------------------------------------------------------- */

struct elf_load_headers {
	elfhdr elf_ex;
	elfhdr interp_elf_ex;
};

static int load_elf_binary(struct quarn_binprm *bprm)
{
	struct file *interpreter = nullptr;
	unsigned long load_addr = 0, load_bias = 0;
	bool load_addr_set = false;
	unsigned long elf_bss = 0, elf_brk = 0;
	int bss_prot = 0;
	int retval, i;
	unsigned long elf_entry;
	unsigned long interp_load_addr = 0;
	unsigned long start_code, end_code, start_data, end_data;
	elf_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr, *elf_ppnt;
	int executable_stack = EXSTACK_DEFAULT;
	struct pt_regs *regs = task_pt_regs(current);

	struct elf_load_headers *loc =
		(struct elf_load_headers *)kmalloc(sizeof(*loc), GFP_KERNEL);
	if (!loc)
		return -ENOMEM;
	memcpy(&loc->elf_ex, bprm->buf, sizeof(loc->elf_ex));
	elfhdr *elf_ex = &loc->elf_ex;

	retval = elf_check_exec_header(elf_ex);
	if (retval)
		goto out;
	retval = -ENOEXEC;
	if (!bprm->file->f_op->mmap)
		goto out;
	elf_phdata = load_elf_phdrs(elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > ELF_INTERP_MAX || elf_ppnt->p_filesz < ELF_INTERP_MIN)
			goto out_free_ph;
		retval = -ENOMEM;
		char *interp_name = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
		if (!interp_name)
			goto out_free_ph;
		loff_t pos = elf_ppnt->p_offset;
		ssize_t got = kernel_read(bprm->file, interp_name, elf_ppnt->p_filesz, &pos);
		if ((size_t)got != elf_ppnt->p_filesz) {
			kfree(interp_name);
			retval = got < 0 ? (int)got : -EIO;
			goto out_free_ph;
		}
		retval = -ENOEXEC;
		if (interp_name[elf_ppnt->p_filesz - 1] != '\0') {
			kfree(interp_name);
			goto out_free_ph;
		}
		interpreter = open_exec(interp_name);
		kfree(interp_name);
		retval = PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_ph;
		}
		would_dump(bprm, interpreter);

		pos = 0;
		got = kernel_read(interpreter, &loc->interp_elf_ex, sizeof(loc->interp_elf_ex), &pos);
		if (got != (ssize_t)sizeof(loc->interp_elf_ex)) {
			retval = got < 0 ? (int)got : -EIO;
			goto out_free_dentry;
		}
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++)
		if (elf_ppnt->p_type == PT_GNU_STACK)
			executable_stack = (elf_ppnt->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;

	if (interpreter) {
		retval = -ELIBBAD;
		if (memcmp(loc->interp_elf_ex.e_ident, ELFMAG, SELFMAG) != 0 ||
		    loc->interp_elf_ex.e_ident[EI_CLASS] != ELF_CLASS ||
		    !elf_check_arch(&loc->interp_elf_ex))
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
		if (!interp_elf_phdata)
			goto out_free_dentry;
	}

	/* The point of no return: from here a failure kills the task. */
	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	ELF_LOADER_SET_PERSONALITY(elf_ex);
	if (executable_stack != EXSTACK_DISABLE_X)
		current->personality |= READ_IMPLIES_EXEC;
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		current->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);
	install_exec_creds(bprm);

	retval = setup_arg_pages(bprm, randomize_stack_top(task_size_of(current)), executable_stack);
	if (retval < 0)
		goto out_free_dentry;

	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_LOAD)
			continue;

		if (unlikely(elf_brk > elf_bss)) {
			/* An earlier segment's bss lies below this one: map and clear it first. */
			retval = set_brk(elf_bss + load_bias, elf_brk + load_bias, bss_prot);
			if (retval)
				goto out_free_dentry;
			unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
			if (nbyte) {
				nbyte = ELF_MIN_ALIGN - nbyte;
				if (nbyte > elf_brk - elf_bss)
					nbyte = elf_brk - elf_bss;
				(void)clear_user(user_ptr<void>(elf_bss + load_bias), nbyte);
			}
		}

		int elf_prot = make_prot(elf_ppnt->p_flags);
		int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
		unsigned long vaddr = elf_ppnt->p_vaddr;
		unsigned long total_size = 0;

		if (elf_ex->e_type == ET_EXEC || load_addr_set) {
			elf_flags |= MAP_FIXED;
		} else if (elf_ex->e_type == ET_DYN) {
			if (interpreter) {
				load_bias = ELF_LOADER_DYN_BASE;
				if (current->flags & PF_RANDOMIZE)
					load_bias += arch_mmap_rnd();
				elf_flags |= MAP_FIXED;
			} else {
				load_bias = 0;
			}
			load_bias = ELF_PAGESTART(load_bias - vaddr);
			total_size = total_mapping_size(elf_phdata, elf_ex->e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}

		unsigned long error = elf_map(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot,
					      elf_flags, total_size);
		if (bad_addr(error)) {
			retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_free_dentry;
		}

		if (!load_addr_set) {
			load_addr_set = true;
			load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
			if (elf_ex->e_type == ET_DYN) {
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
				load_addr += load_bias;
			}
		}
		unsigned long k = elf_ppnt->p_vaddr;
		if (k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		if (bad_addr(k) || elf_ppnt->p_filesz > elf_ppnt->p_memsz ||
		    elf_ppnt->p_memsz > task_size_now() || task_size_now() - elf_ppnt->p_memsz < k) {
			retval = -EINVAL;
			goto out_free_dentry;
		}

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk) {
			bss_prot = elf_prot;
			elf_brk = k;
		}
	}

	elf_ex->e_entry += load_bias;
	elf_bss += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	retval = set_brk(elf_bss, elf_brk, bss_prot);
	if (retval)
		goto out_free_dentry;
	if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
		retval = -EFAULT;
		goto out_free_dentry;
	}

	if (interpreter) {
		elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias,
					    interp_elf_phdata);
		if (!bad_addr(elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += loc->interp_elf_ex.e_entry;
		}
		if (bad_addr(elf_entry)) {
			retval = IS_ERR((void *)elf_entry) ? (int)PTR_ERR((void *)elf_entry) : -EINVAL;
			goto out_free_dentry;
		}
		allow_write_access(interpreter);
		fput(interpreter);
		interpreter = nullptr;
	} else {
		elf_entry = elf_ex->e_entry;
		if (bad_addr(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(interp_elf_phdata);
	interp_elf_phdata = nullptr;
	kfree(elf_phdata);
	elf_phdata = nullptr;

	set_binfmt(&ELF_LOADER_FORMAT);

	retval = ELF_LOADER_EXTRA_PAGES(bprm, interp_load_addr != 0);
	if (retval < 0)
		goto out;

	retval = create_elf_tables(bprm, elf_ex, load_addr, interp_load_addr);
	if (retval < 0)
		goto out;

	{
		struct mm_struct *mm = current->mm;
		mm->end_code = end_code;
		mm->start_code = start_code;
		mm->start_data = start_data;
		mm->end_data = end_data;
		mm->start_stack = bprm->p;

		if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
			if (elf_ex->e_type == ET_DYN && !interp_load_addr)
				mm->brk = mm->start_brk = ELF_LOADER_DYN_BASE;
			mm->brk = mm->start_brk = arch_randomize_brk(mm);
		}
		if (current->personality & MMAP_PAGE_ZERO)
			(void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC,
				      MAP_FIXED | MAP_PRIVATE, 0);
	}

	elf_clear_user_regs(regs);
	finalize_exec(bprm);
	ELF_LOADER_START_THREAD(regs, elf_entry, bprm->p);
	retval = 0;
out:
	kfree(loc);
	return retval;

out_free_dentry:
	kfree(interp_elf_phdata);
	if (interpreter) {
		allow_write_access(interpreter);
		fput(interpreter);
	}
out_free_ph:
	kfree(elf_phdata);
	goto out;
}

static int load_elf_library(struct file *file)
{
	elfhdr elf_ex;
	loff_t pos = 0;
	int retval = -ENOEXEC;

	if (kernel_read(file, &elf_ex, sizeof(elf_ex), &pos) != sizeof(elf_ex))
		return retval;
	if (memcmp(elf_ex.e_ident, ELFMAG, SELFMAG) != 0 || elf_ex.e_type != ET_EXEC ||
	    elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) || !file->f_op->mmap)
		return retval;
	if (elf_ex.e_phentsize != sizeof(elf_phdr))
		return retval;

	unsigned long j = sizeof(elf_phdr) * elf_ex.e_phnum;
	elf_phdr *elf_phdata = (elf_phdr *)kmalloc(j, GFP_KERNEL);
	if (!elf_phdata)
		return -ENOMEM;
	const elf_phdr *eppnt = elf_phdata;
	pos = elf_ex.e_phoff;
	if (kernel_read(file, elf_phdata, j, &pos) != (ssize_t)j)
		goto out_free;
	j = 0;
	for (int i = 0; i < elf_ex.e_phnum; i++)
		if (elf_phdata[i].p_type == PT_LOAD)
			j++;
	if (j != 1)
		goto out_free;
	while (eppnt->p_type != PT_LOAD)
		eppnt++;

	{
		unsigned long error = vm_mmap(file, ELF_PAGESTART(eppnt->p_vaddr),
					      eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr),
					      PROT_READ | PROT_WRITE | PROT_EXEC,
					      MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_DENYWRITE,
					      eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr));
		if (error != ELF_PAGESTART(eppnt->p_vaddr)) {
			retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_free;
		}
		unsigned long elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
		if (padzero(elf_bss)) {
			retval = -EFAULT;
			goto out_free;
		}
		unsigned long len = ELF_PAGEALIGN(eppnt->p_filesz + eppnt->p_vaddr);
		unsigned long bss = ELF_PAGEALIGN(eppnt->p_memsz + eppnt->p_vaddr);
		if (bss > len) {
			retval = vm_brk(len, bss - len);
			if (retval)
				goto out_free;
		}
		retval = 0;
	}
out_free:
	kfree(elf_phdata);
	return retval;
}


#ifndef ELF_LOADER_COMPAT
/* The second hardware-capability word given to every program (AT_HWCAP2); set at CPU set-up. */
unsigned long elf_hwcap2;

struct quarn_binfmt elf_format = {
	.lh = {},
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

/* After the script format (core level): scripts are tried first. */
static int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall_sync(init_elf_binfmt);
#endif
