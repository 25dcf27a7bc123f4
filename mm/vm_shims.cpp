/*
 * Stand-ins for what the address-space code calls in areas not built yet: resource limits
 * (processes) and the mapping hooks of the security layer. Each is weak; the owner's
 * definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/capability.h>
#include <quarn/pending_vm.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <asm/processor.h>

/* No limits are kept yet: every resource is unlimited. */


/* --- file-system core (VFS) ---------------------------------------------------------------- */

/* No descriptor tables yet: no descriptor names a file. */
__weak struct file *fget(unsigned int fd)
{
	(void)fd;
	return nullptr;
}

__weak void fput(struct file *file)
{
	atomic_long_add(-1, &file->f_count);
}

__weak bool path_noexec(const struct path *path)
{
	(void)path;
	return false;
}

/* Page locks without wait queues: nobody sleeps on a page yet. */
__weak void __lock_page(struct page *page)
{
	while (!trylock_page(page))
		cpu_relax();
}

__weak void unlock_page(struct page *page)
{
	smp_mb();
	ClearPageLocked(page);
}

__weak int set_page_dirty(struct page *page)
{
	return !TestSetPageDirty(page);
}

__weak int set_page_dirty_lock(struct page *page)
{
	return set_page_dirty(page);
}

