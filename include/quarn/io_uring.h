/* io_uring: what the rest of the kernel asks of the ring files. */
#pragma once

struct file;
struct socket;

/*
 * The object that holds an io_uring file's registered files for the descriptor-passing
 * collector: null for any other file. Rings keep their registered files in their own table,
 * so there is nothing for the collector to see and the answer is null for every file.
 */
struct socket *io_uring_get_socket(struct file *file);
/* Whether the file is an io_uring ring file. */
bool io_is_uring_fops(struct file *file);
