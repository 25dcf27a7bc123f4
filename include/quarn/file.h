/* Descriptor lookups for system calls and the descriptor-table services. */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>

struct files_struct;

/* A light lookup: the file and whether a reference or the position lock must be dropped. */
#define FDPUT_FPUT     1
#define FDPUT_POS_UNLOCK 2
struct fd {
	struct file *file;
	unsigned int flags;
};

unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
static inline struct fd __to_fd(unsigned long v) { return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) }; }
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}

[[nodiscard]] int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
[[nodiscard]] int __close_fd(struct files_struct *files, unsigned int fd);
[[nodiscard]] int __close_fd_get_file(unsigned int fd, struct file **res);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
[[nodiscard]] int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
[[nodiscard]] int iterate_fd(struct files_struct *files, unsigned int n,
			     int (*f)(const void *, struct file *, unsigned int), const void *p);
