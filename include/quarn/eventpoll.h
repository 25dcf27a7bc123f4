/* epoll's hooks into the life of files. */
#pragma once
#include <quarn/fs.h>
#include <quarn/list.h>

struct file;
void eventpoll_release_file(struct file *file);
bool is_file_epoll(struct file *f);
extern const struct file_operations eventpoll_fops;

/* The final put of a file: drop it from every epoll set that watches it. */
static inline void eventpoll_release(struct file *file)
{
	if (likely(list_empty(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}
