/* epoll's hooks into the life of files. */
#pragma once
#include <quarn/fs.h>
#include <quarn/list.h>

struct file;
void eventpoll_release_file(struct file *file);
bool is_file_epoll(struct file *f);
extern const struct file_operations eventpoll_fops;
/* kcmp: the file an epoll instance watches under descriptor tfd (the toff-th such entry). */
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff);

/* The final put of a file: drop it from every epoll set that watches it. */
static inline void eventpoll_release(struct file *file)
{
	if (likely(list_empty(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}
