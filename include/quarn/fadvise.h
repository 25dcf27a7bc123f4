/* Access-pattern advice (fadvise) and readahead of the page cache. */
#pragma once
#include <quarn/types.h>

struct file;
struct file_ra_state;
struct address_space;

#include <uapi/quarn/fadvise.h>

[[nodiscard]] int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
[[nodiscard]] int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
long ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long ksys_readahead(int fd, loff_t offset, size_t count);

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
unsigned int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
				       pgoff_t offset, unsigned long nr_to_read,
				       unsigned long lookahead_size);
[[nodiscard]] int force_page_cache_readahead(struct address_space *mapping, struct file *filp,
					     pgoff_t offset, unsigned long nr_to_read);
