/* memfd files and their seals. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/memfd.h>

struct file;
struct address_space;

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
unsigned int *memfd_file_seals_ptr(struct file *file);
int memfd_wait_for_pins(struct address_space *mapping);
