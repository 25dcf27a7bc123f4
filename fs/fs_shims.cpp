/*
 * Stand-ins for what the file-system core calls in areas not built yet: the zapping of file
 * pages from user mappings (virtual memory). Each is weak; the owner's definition replaces it
 * at link time.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/capability.h>
#include <quarn/pending_vfs.h>

/* No user mapping maps a file page yet. */
__weak void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
				int even_cows)
{
	(void)mapping;
	(void)holebegin;
	(void)holelen;
	(void)even_cows;
}
