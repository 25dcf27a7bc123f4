/* Finding single files in an uncompressed "newc" cpio archive in memory, before it is unpacked. */
#pragma once
#include <quarn/types.h>

#define MAX_CPIO_FILE_NAME 18

struct cpio_data {
	void *data;                     /* the file's bytes inside the archive; NULL: not found */
	size_t size;
	char name[MAX_CPIO_FILE_NAME];  /* the path after the prefix, cut to 17 characters */
};

/*
 * The first regular file in the @len bytes at @data whose path starts with @path. When found and
 * @nextoff is given, *nextoff is the offset from @data of the header after it, where a further
 * search can go on.
 */
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
