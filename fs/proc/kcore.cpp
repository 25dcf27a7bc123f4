/*
 * /proc/kcore: the running kernel's virtual memory as an ELF core file. Headers and notes are
 * built at each read; the data part is read live, holes and unmapped pages reading as zeros.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/vmalloc.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/rwsem.h>
#include <quarn/atomic.h>
#include <quarn/memory.h>
#include <quarn/notifier.h>
#include <quarn/elf.h>
#include <quarn/sched.h>
#include <quarn/fs.h>
#include <uapi/quarn/elf.h>
#include <asm/sections.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/extable.h>
#include <quarn/kcore.h>
#include "internal.h"

enum kcore_type {
	KCORE_TEXT,
	KCORE_VMALLOC,
	KCORE_RAM,
	KCORE_VMEMMAP,
	KCORE_USER,
	KCORE_OTHER,
	KCORE_REMAP,
};

struct kcore_list {
	struct list_head list;
	unsigned long addr;
	unsigned long vaddr;
	size_t size;
	int type;
};

static LIST_HEAD(kclist_head);
static DECLARE_RWSEM(kclist_lock);
static atomic_t kcore_need_update = ATOMIC_INIT(1);
static struct proc_dir_entry *proc_root_kcore;
static int (*mem_pfn_is_ram)(unsigned long pfn);
static struct kcore_list kcore_text, kcore_vmalloc, kcore_modules;

constexpr unsigned long KCORE_OFFSET_MASK = (1UL << 47) - 1;
constexpr size_t KCORE_TASK_BYTES = sizeof(struct task_struct);

int register_mem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
	if (mem_pfn_is_ram)
		return -EBUSY;
	mem_pfn_is_ram = fn;
	return 0;
}

static int pfn_is_ram(unsigned long pfn)
{
	return mem_pfn_is_ram ? mem_pfn_is_ram(pfn) : 1;
}

static void kclist_add(struct kcore_list *new_, void *addr, size_t size, int type)
{
	new_->addr = (unsigned long)addr;
	new_->size = size;
	new_->type = type;
	list_add_tail(&new_->list, &kclist_head);
}

static size_t note_size(const char *name, size_t desc)
{
	return sizeof(Elf64_Nhdr) + ALIGN(strlen(name) + 1, 4) + ALIGN(desc, 4);
}

/* Sizes of the header part and of the whole file, for the current region list. */
static void get_kcore_size(int *nphdr, size_t *phdrs_len, size_t *notes_len, size_t *data_offset,
			   size_t *file_size)
{
	size_t try_ = 0, size = 0;
	struct kcore_list *m;
	*nphdr = 1;
	list_for_each_entry(m, &kclist_head, list) {
		try_ = ((m->addr + m->size) & KCORE_OFFSET_MASK);
		if (try_ > size)
			size = try_;
		*nphdr = *nphdr + 1;
	}
	*phdrs_len = (size_t)*nphdr * sizeof(Elf64_Phdr);
	*notes_len = note_size("CORE", sizeof(struct elf_prstatus)) +
		     note_size("CORE", sizeof(struct elf_prpsinfo)) +
		     note_size("CORE", KCORE_TASK_BYTES) + note_size("VMCOREINFO", 0);
	*data_offset = ALIGN(sizeof(Elf64_Ehdr) + *phdrs_len + *notes_len, PAGE_SIZE);
	*file_size = *data_offset + size;
}

static char *append_kcore_note(char *notes, size_t *i, const char *name, unsigned int type,
			       const void *desc, size_t descsz)
{
	Elf64_Nhdr *note = (Elf64_Nhdr *)&notes[*i];
	note->n_namesz = (Elf64_Word)(strlen(name) + 1);
	note->n_descsz = (Elf64_Word)descsz;
	note->n_type = type;
	*i += sizeof(*note);
	memcpy(&notes[*i], name, note->n_namesz);
	*i = ALIGN(*i + note->n_namesz, 4);
	memcpy(&notes[*i], desc, descsz);
	*i = ALIGN(*i + descsz, 4);
	return notes;
}

/* The RAM ranges of the firmware map: their direct-map and memory-map regions. */
static int kcore_ram_list(struct list_head *list)
{
	for (u32 e = 0; e < e820_table->nr_entries; e++) {
		const struct e820_entry *ent = &e820_table->entries[e];
		if (ent->type != E820_TYPE_RAM)
			continue;
		unsigned long pfn = (unsigned long)PFN_UP(ent->addr);
		unsigned long end = (unsigned long)PFN_DOWN(ent->addr + ent->size);
		if (pfn >= end || !pfn_valid(pfn))
			continue;
		struct kcore_list *ent_ram = (struct kcore_list *)kzalloc(sizeof(*ent_ram), GFP_KERNEL);
		if (!ent_ram)
			return -ENOMEM;
		ent_ram->addr = (unsigned long)__va(pfn << PAGE_SHIFT);
		ent_ram->size = (end - pfn) << PAGE_SHIFT;
		ent_ram->type = KCORE_RAM;
		if (ent_ram->addr < VMALLOC_START && ent_ram->addr + ent_ram->size > VMALLOC_START)
			ent_ram->size = VMALLOC_START - ent_ram->addr;
		list_add_tail(&ent_ram->list, list);
		/* The part of the memory map that describes this range. */
		unsigned long start = (unsigned long)pfn_to_page(pfn) & PAGE_MASK;
		unsigned long mend = ALIGN((unsigned long)(pfn_to_page(end - 1) + 1), PAGE_SIZE);
		struct kcore_list *tmp;
		list_for_each_entry(tmp, list, list) {
			if (tmp->type != KCORE_VMEMMAP)
				continue;
			if (start < tmp->addr + tmp->size && tmp->addr < mend)
				mend = tmp->addr;
		}
		if (start < mend) {
			struct kcore_list *vmm = (struct kcore_list *)kzalloc(sizeof(*vmm), GFP_KERNEL);
			if (!vmm) {
				list_del(&ent_ram->list);
				kfree(ent_ram);
				continue;
			}
			vmm->addr = start;
			vmm->size = mend - start;
			vmm->type = KCORE_VMEMMAP;
			list_add_tail(&vmm->list, list);
		}
	}
	return 0;
}

static int kcore_update_ram(void)
{
	LIST_HEAD(list);
	LIST_HEAD(garbage);
	struct kcore_list *tmp, *pos;
	int ret = 0;
	down_write(&kclist_lock);
	if (!atomic_xchg(&kcore_need_update, 0))
		goto out;
	ret = kcore_ram_list(&list);
	if (ret) {
		atomic_set(&kcore_need_update, 1);
		list_splice_tail(&list, &garbage);
		goto out;
	}
	list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
		if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
			list_move(&pos->list, &garbage);
	}
	list_splice_tail(&list, &kclist_head);
	{
		int nphdr;
		size_t phdrs_len, notes_len, data_offset, file_size;
		get_kcore_size(&nphdr, &phdrs_len, &notes_len, &data_offset, &file_size);
		proc_set_size(proc_root_kcore, (loff_t)file_size);
	}
out:
	up_write(&kclist_lock);
	list_for_each_entry_safe(pos, tmp, &garbage, list) {
		list_del(&pos->list);
		kfree(pos);
	}
	return ret;
}

static unsigned long kcore_phys(const struct kcore_list *m)
{
	switch (m->type) {
	case KCORE_RAM:
	case KCORE_REMAP:
		return (unsigned long)__pa(m->addr);
	case KCORE_TEXT:
		return (unsigned long)__pa_symbol(m->addr);
	default:
		return ~0UL;
	}
}

/* Reads kernel memory that may not be mapped: false on a fault. */
static bool kcore_read_nofault(void *dst, unsigned long src, size_t len)
{
	u8 *d = (u8 *)dst;
	for (size_t i = 0; i < len; i++)
		if (!get_kernel_nofault_u8(src + i, &d[i]))
			return false;
	return true;
}

/* Zeros to the user, through the bounce buffer: 0 or -EFAULT. */
static int kcore_zero_user(user_ptr<char> buffer, char *bounce, size_t len)
{
	memset(bounce, 0, min_t(size_t, len, PAGE_SIZE));
	while (len) {
		size_t n = min_t(size_t, len, PAGE_SIZE);
		if (copy_to_user(buffer, bounce, n))
			return -EFAULT;
		buffer = buffer + n;
		len -= n;
	}
	return 0;
}

static ssize_t read_kcore(struct file *file, user_ptr<char> buffer, size_t buflen, loff_t *fpos)
{
	char *buf = (char *)file->private_data;
	size_t phdrs_offset, notes_offset, data_offset, phdrs_len, notes_len, file_size;
	struct kcore_list *m;
	size_t tsz;
	int nphdr;
	unsigned long start;
	size_t orig_buflen = buflen;
	int ret = 0;

	down_read(&kclist_lock);
	get_kcore_size(&nphdr, &phdrs_len, &notes_len, &data_offset, &file_size);
	phdrs_offset = sizeof(Elf64_Ehdr);
	notes_offset = phdrs_offset + phdrs_len;

	if (buflen && *fpos < (loff_t)sizeof(Elf64_Ehdr)) {
		Elf64_Ehdr ehdr = {};
		ehdr.e_ident[0] = 0x7f;
		ehdr.e_ident[1] = 'E';
		ehdr.e_ident[2] = 'L';
		ehdr.e_ident[3] = 'F';
		ehdr.e_ident[EI_CLASS] = ELFCLASS64;
		ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
		ehdr.e_ident[EI_VERSION] = EV_CURRENT;
		ehdr.e_type = ET_CORE;
		ehdr.e_machine = EM_X86_64;
		ehdr.e_version = EV_CURRENT;
		ehdr.e_phoff = sizeof(Elf64_Ehdr);
		ehdr.e_ehsize = sizeof(Elf64_Ehdr);
		ehdr.e_phentsize = sizeof(Elf64_Phdr);
		ehdr.e_phnum = (Elf64_Half)nphdr;
		tsz = min_t(size_t, buflen, sizeof(Elf64_Ehdr) - (size_t)*fpos);
		if (copy_to_user(buffer, (char *)&ehdr + *fpos, tsz)) {
			ret = -EFAULT;
			goto out;
		}
		buffer = buffer + tsz;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
	}

	if (buflen && *fpos < (loff_t)(phdrs_offset + phdrs_len)) {
		Elf64_Phdr *phdrs = (Elf64_Phdr *)kzalloc(phdrs_len, GFP_KERNEL);
		if (!phdrs) {
			ret = -ENOMEM;
			goto out;
		}
		Elf64_Phdr *phdr = phdrs;
		phdr->p_type = PT_NOTE;
		phdr->p_offset = notes_offset;
		phdr->p_filesz = notes_len;
		phdr++;
		list_for_each_entry(m, &kclist_head, list) {
			phdr->p_type = PT_LOAD;
			phdr->p_flags = PF_R | PF_W | PF_X;
			phdr->p_offset = (m->addr & KCORE_OFFSET_MASK) + data_offset;
			phdr->p_vaddr = m->type == KCORE_REMAP ? m->vaddr : m->addr;
			phdr->p_paddr = kcore_phys(m);
			phdr->p_filesz = phdr->p_memsz = m->size;
			phdr->p_align = PAGE_SIZE;
			phdr++;
		}
		tsz = min_t(size_t, buflen, phdrs_offset + phdrs_len - (size_t)*fpos);
		if (copy_to_user(buffer, (char *)phdrs + *fpos - phdrs_offset, tsz)) {
			kfree(phdrs);
			ret = -EFAULT;
			goto out;
		}
		kfree(phdrs);
		buffer = buffer + tsz;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
	}

	if (buflen && *fpos < (loff_t)(notes_offset + notes_len)) {
		struct elf_prstatus prstatus = {};
		struct elf_prpsinfo prpsinfo = {};
		prpsinfo.pr_sname = 'R';
		strscpy(prpsinfo.pr_fname, "vmquarn", sizeof(prpsinfo.pr_fname));
		strscpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
		char *notes = (char *)kzalloc(notes_len, GFP_KERNEL);
		if (!notes) {
			ret = -ENOMEM;
			goto out;
		}
		size_t i = 0;
		append_kcore_note(notes, &i, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
		append_kcore_note(notes, &i, "CORE", NT_PRPSINFO, &prpsinfo, sizeof(prpsinfo));
		append_kcore_note(notes, &i, "CORE", NT_TASKSTRUCT, current, KCORE_TASK_BYTES);
		/* No vmcore information is kept here: the note is empty. */
		append_kcore_note(notes, &i, "VMCOREINFO", 0, nullptr, 0);
		tsz = min_t(size_t, buflen, notes_offset + notes_len - (size_t)*fpos);
		if (copy_to_user(buffer, notes + *fpos - notes_offset, tsz)) {
			kfree(notes);
			ret = -EFAULT;
			goto out;
		}
		kfree(notes);
		buffer = buffer + tsz;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
	}

	/* Past the headers: zeros up to the data part, then memory at (offset | high bits). */
	if (buflen && *fpos < (loff_t)data_offset) {
		tsz = min_t(size_t, buflen, data_offset - (size_t)*fpos);
		if (kcore_zero_user(buffer, buf, tsz)) {
			ret = -EFAULT;
			goto out;
		}
		buffer = buffer + tsz;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
	}
	start = ((unsigned long)*fpos - data_offset) | 0xffff800000000000UL;
	tsz = buflen;
	if (tsz > PAGE_SIZE - (start & ~PAGE_MASK))
		tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	m = nullptr;
	while (buflen) {
		if (!m || start < m->addr || start >= m->addr + m->size) {
			struct kcore_list *pos;
			m = nullptr;
			list_for_each_entry(pos, &kclist_head, list) {
				if (start >= pos->addr && start < pos->addr + pos->size) {
					m = pos;
					break;
				}
			}
		}
		bool zero = true;
		if (m && (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP || m->type == KCORE_TEXT) &&
		    !pfn_is_ram(__pa(start) >> PAGE_SHIFT)) {
			zero = true;
		} else if (m && m->type == KCORE_VMALLOC) {
			struct page *page = is_vmalloc_addr((void *)start) ? vmalloc_to_page((void *)start)
									   : nullptr;
			if (page) {
				memcpy(buf, (char *)page_address(page) + (start & ~PAGE_MASK), tsz);
				zero = false;
			}
		} else if (m && kern_addr_valid(start)) {
			zero = !kcore_read_nofault(buf, start, tsz);
		}
		if (zero ? kcore_zero_user(buffer, buf, tsz) != 0 : copy_to_user(buffer, buf, tsz) != 0) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer = buffer + tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
out:
	up_read(&kclist_lock);
	if (ret)
		return ret;
	return (ssize_t)orig_buflen;
}

static int open_kcore(struct inode *inode, struct file *filp)
{
	int ret = security_locked_down(LOCKDOWN_KCORE);
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (ret)
		return ret;
	filp->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!filp->private_data)
		return -ENOMEM;
	if (atomic_read(&kcore_need_update))
		kcore_update_ram();
	if (i_size_read(inode) != proc_root_kcore->size) {
		inode_lock(inode);
		i_size_write(inode, proc_root_kcore->size);
		inode_unlock(inode);
	}
	return 0;
}

static int release_kcore(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static const struct proc_ops kcore_proc_ops = {
	.proc_open = open_kcore,
	.proc_read = read_kcore,
	.proc_lseek = default_llseek,
	.proc_release = release_kcore,
};

static int kcore_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	if (action == MEM_ONLINE || action == MEM_OFFLINE)
		atomic_set(&kcore_need_update, 1);
	return NOTIFY_OK;
}

static struct notifier_block kcore_callback_nb = {
	.notifier_call = kcore_callback,
	.priority = 0,
};

static int __init proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &kcore_proc_ops);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_text, _stext, (size_t)(_etext - _stext), KCORE_TEXT);
	kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, 0x1fffffffffffUL, KCORE_VMALLOC);
	if (MODULES_VADDR != VMALLOC_START && MODULES_END != VMALLOC_END)
		kclist_add(&kcore_modules, (void *)MODULES_VADDR, MODULES_END - MODULES_VADDR,
			   KCORE_VMALLOC);
	kcore_update_ram();
	register_memory_notifier(&kcore_callback_nb);
	return 0;
}
fs_initcall(proc_kcore_init);
