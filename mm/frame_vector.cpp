/*
 * Frame vectors: pinning the frames of a user buffer for drivers, whether the buffer is
 * ordinary memory (page references through get_user_pages) or a raw-frame or I/O mapping
 * (frame numbers looked up in the page tables, no references to take).
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/frame_vector.h>

int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags,
		     struct frame_vector *vec)
{
	struct mm_struct *mm = current->mm;
	int ret = 0, locked = 1;

	if (nr_frames == 0)
		return 0;
	if (WARN_ON_ONCE(nr_frames > vec->nr_allocated))
		nr_frames = vec->nr_allocated;

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma_intersection(mm, start, start + 1);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}

	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
		vec->got_ref = true;
		vec->is_pfns = false;
		ret = (int)get_user_pages_locked(start, nr_frames, gup_flags,
						 (struct page **)vec->ptrs, &locked);
		goto out;
	}

	vec->got_ref = false;
	vec->is_pfns = true;
	do {
		unsigned long *nums = (unsigned long *)vec->ptrs;
		while (ret < (int)nr_frames && start + PAGE_SIZE <= vma->vm_end) {
			int err = follow_pfn(vma, start, &nums[ret]);
			if (err) {
				if (ret == 0)
					ret = err;
				goto out;
			}
			start += PAGE_SIZE;
			ret++;
		}
		/* Only a raw-frame area that starts right where this one ends continues the run. */
		if (ret >= (int)nr_frames || start < vma->vm_end)
			break;
		vma = find_vma_intersection(mm, start, start + 1);
	} while (vma && (vma->vm_flags & (VM_IO | VM_PFNMAP)));
out:
	if (locked)
		up_read(&mm->mmap_sem);
	if (!ret)
		ret = -EFAULT;
	if (ret > 0)
		vec->nr_frames = (unsigned int)ret;
	return ret;
}

void put_vaddr_frames(struct frame_vector *vec)
{
	if (vec->got_ref) {
		struct page **pages = frame_vector_pages(vec);
		/* Entries that once were pages convert back; a failure leaves them unreleased. */
		if (!WARN_ON(IS_ERR(pages))) {
			for (unsigned int i = 0; i < vec->nr_frames; i++)
				put_page(pages[i]);
		}
		vec->got_ref = false;
	}
	vec->nr_frames = 0;
}

int frame_vector_to_pages(struct frame_vector *vec)
{
	if (!vec->is_pfns)
		return 0;
	unsigned long *nums = (unsigned long *)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		if (!pfn_valid(nums[i]))
			return -EINVAL;
	struct page **pages = (struct page **)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		pages[i] = pfn_to_page(nums[i]);
	vec->is_pfns = false;
	return 0;
}

void frame_vector_to_pfns(struct frame_vector *vec)
{
	if (vec->is_pfns)
		return;
	struct page **pages = (struct page **)vec->ptrs;
	unsigned long *nums = (unsigned long *)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		nums[i] = page_to_pfn(pages[i]);
	vec->is_pfns = true;
}

struct page **frame_vector_pages(struct frame_vector *vec)
{
	int err = frame_vector_to_pages(vec);
	if (err)
		return (struct page **)ERR_PTR(err);
	return (struct page **)vec->ptrs;
}

unsigned long *frame_vector_pfns(struct frame_vector *vec)
{
	frame_vector_to_pfns(vec);
	return (unsigned long *)vec->ptrs;
}

struct frame_vector *frame_vector_create(unsigned int nr_frames)
{
	if (WARN_ON_ONCE(nr_frames == 0))
		return nullptr;
	/* A vector that large is surely a caller's mistake. */
	if (WARN_ON_ONCE(nr_frames > INT_MAX / sizeof(void *) / 2))
		return nullptr;
	size_t size = sizeof(struct frame_vector) + sizeof(void *) * nr_frames;
	struct frame_vector *vec = (struct frame_vector *)kvmalloc(size, GFP_KERNEL);
	if (!vec)
		return nullptr;
	vec->nr_allocated = nr_frames;
	vec->nr_frames = 0;
	vec->got_ref = false;
	vec->is_pfns = false;
	return vec;
}

void frame_vector_destroy(struct frame_vector *vec)
{
	/* Frames must have been released already. */
	VM_BUG_ON(vec->nr_frames > 0);
	kvfree(vec);
}
