/*
 * Special mappings: kernel page sets (the vDSO and its data) mapped into user spaces, their
 * faults served from a page array or a callback.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/err.h>

static void special_mapping_close(struct vm_area_struct *vma)
{
	(void)vma;
}

static const char *special_mapping_name(struct vm_area_struct *vma)
{
	return ((const struct vm_special_mapping *)vma->vm_private_data)->name;
}

static int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)new_vma->vm_private_data;
	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	if (sm->mremap)
		return sm->mremap(sm, new_vma);
	return 0;
}

static vm_fault_t special_mapping_fault(struct vm_fault *vmf);

static const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

static const struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

static vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct page **pages;
	if (vma->vm_ops == &legacy_special_mapping_vmops) {
		pages = (struct page **)vma->vm_private_data;
	} else {
		const struct vm_special_mapping *sm =
			(const struct vm_special_mapping *)vma->vm_private_data;
		if (sm->fault)
			return sm->fault(sm, vma, vmf);
		pages = sm->pages;
	}
	/* The offset counts from the start of the area. */
	unsigned long pgoff = (vmf->address - vma->vm_start) >> PAGE_SHIFT;
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

static struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
							 unsigned long len, unsigned long vm_flags,
							 void *priv,
							 const struct vm_operations_struct *ops)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (unlikely(!vma))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND | VM_SOFTDIRTY;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;
	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return (struct vm_area_struct *)ERR_PTR(ret);
	}
	/* insert_vm_struct gives anonymous areas an offset; these count from their start. */
	vma->vm_pgoff = 0;
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	return vma;
}

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm &&
	       (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *spec)
{
	return __install_special_mapping(mm, addr, len, vm_flags, (void *)spec, &special_mapping_vmops);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages)
{
	struct vm_area_struct *vma = __install_special_mapping(mm, addr, len, vm_flags, (void *)pages,
								&legacy_special_mapping_vmops);
	return PTR_ERR_OR_ZERO(vma);
}
