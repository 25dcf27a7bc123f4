/*
 * Mapping the vDSO into a new program: the image ("[vdso]", read and execute) with the data
 * pages ("[vvar]", read only) right below it, served page by page by their fault handlers,
 * and the "vdso=" switch.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rwsem.h>
#include <quarn/kstrtox.h>
#include <quarn/binfmts.h>
#include <quarn/vdso_datapage.h>
#include <asm/vdso.h>
#include <asm/pgtable_64_types.h>

unsigned int vdso64_enabled = 1;

static int __init vdso_setup(char *s)
{
	unsigned long v;
	if (!kstrtoul(s, 0, &v))
		vdso64_enabled = (unsigned int)v;
	/* Not consumed: the first program sees the option too. */
	return 0;
}
__setup("vdso=", vdso_setup);

static const struct vdso_image *image_of(struct vm_area_struct *vma)
{
	return vma->vm_mm->context.vdso_image;
}

static vm_fault_t vdso_fault(struct vm_fault *vmf)
{
	const struct vdso_image *image = image_of(vmf->vma);
	if (!image || (vmf->pgoff << PAGE_SHIFT) >= image->size)
		return VM_FAULT_SIGBUS;
	struct page *page = virt_to_page((const char *)image->data + (vmf->pgoff << PAGE_SHIFT));
	get_page(page);
	vmf->page = page;
	return 0;
}

/* The time page is the only data page this kernel fills; the clock pages stay absent. */
static vm_fault_t vvar_fault(struct vm_fault *vmf)
{
	const struct vdso_image *image = image_of(vmf->vma);
	if (!image)
		return VM_FAULT_SIGBUS;
	long sym_offset = (long)(vmf->pgoff << PAGE_SHIFT) + image->sym_vvar_start;
	/* 0 marks a page this image lacks, never the start of the text. */
	if (sym_offset == 0 || sym_offset != image->sym_vvar_page)
		return VM_FAULT_SIGBUS;
	struct page *page = virt_to_page(vvar_page);
	get_page(page);
	vmf->page = page;
	return 0;
}

/* The text may move (mremap) but never change size. */
static int vdso_mremap(struct vm_area_struct *new_vma)
{
	const struct vdso_image *image = image_of(new_vma);
	if (!image || new_vma->vm_end - new_vma->vm_start != image->size)
		return -EINVAL;
	new_vma->vm_mm->context.vdso = (void *)new_vma->vm_start;
	return 0;
}

static const char *vdso_name(struct vm_area_struct *vma) { return "[vdso]"; }
static const char *vvar_name(struct vm_area_struct *vma) { return "[vvar]"; }

static const struct vm_operations_struct vdso_vm_ops = {
	.mremap = vdso_mremap,
	.fault = vdso_fault,
	.name = vdso_name,
};

static const struct vm_operations_struct vvar_vm_ops = {
	.fault = vvar_fault,
	.name = vvar_name,
};

/* Caller holds mmap_sem for writing. The area, or null. */
static struct vm_area_struct *install_special(struct mm_struct *mm, unsigned long addr,
					      unsigned long len, unsigned long vm_flags,
					      const struct vm_operations_struct *ops)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return nullptr;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND | VM_SOFTDIRTY;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_pgoff = 0;
	if (insert_vm_struct(mm, vma)) {
		vm_area_free(vma);
		return nullptr;
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return vma;
}

int map_vdso(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long vvar_size = (unsigned long)-image->sym_vvar_start;
	int ret = 0;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	addr = get_unmapped_area(nullptr, addr, image->size + vvar_size, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		ret = (int)(long)addr;
		goto up_fail;
	}
	{
		unsigned long text_start = addr + vvar_size;
		/* Debuggers may write breakpoints into their private copy: may-write. */
		struct vm_area_struct *text = install_special(mm, text_start, image->size,
			VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_vm_ops);
		if (!text) {
			ret = -ENOMEM;
			goto up_fail;
		}
		struct vm_area_struct *vvar = install_special(mm, addr, vvar_size,
			VM_READ | VM_MAYREAD | VM_DONTDUMP, &vvar_vm_ops);
		if (!vvar) {
			(void)do_munmap(mm, text_start, image->size, nullptr);
			ret = -ENOMEM;
			goto up_fail;
		}
		mm->context.vdso = (void *)text_start;
		mm->context.vdso_image = image;
	}
up_fail:
	up_write(&mm->mmap_sem);
	return ret;
}

/* A random page in the 2 MiB-aligned window above the stack top, as the layout allows. */
static unsigned long vdso_addr(unsigned long start, unsigned len)
{
	start = PAGE_ALIGN(start);
	unsigned long end = (start + len + (1UL << 21) - 1) & ~((1UL << 21) - 1);
	if (end > TASK_SIZE_MAX)
		end = TASK_SIZE_MAX;
	end -= len;
	unsigned long addr = start;
	if (end > start) {
		unsigned long offset = get_random_u32() % (((end - start) >> PAGE_SHIFT) + 1);
		addr = start + (offset << PAGE_SHIFT);
	}
	return addr;
}

int map_vdso_randomized(const struct vdso_image *image)
{
	unsigned long addr = vdso_addr(current->mm->start_stack,
				       (unsigned)(image->size - image->sym_vvar_start));
	return map_vdso(image, addr);
}

int map_vdso_once(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_ops == &vdso_vm_ops || vma->vm_ops == &vvar_vm_ops) {
			up_write(&mm->mmap_sem);
			return -EEXIST;
		}
	}
	up_write(&mm->mmap_sem);
	return map_vdso(image, addr);
}

int arch_setup_additional_pages(struct quarn_binprm *bprm, int uses_interp)
{
	if (!vdso64_enabled)
		return 0;
	return map_vdso_randomized(&vdso_image_64);
}

static void __init init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
}

static int __init init_vdso(void)
{
	init_vdso_image(&vdso_image_64);
	init_vdso_image(&vdso_image_x32);
	return 0;
}
subsys_initcall(init_vdso);
