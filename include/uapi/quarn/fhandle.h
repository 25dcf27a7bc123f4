/* File handles of name_to_handle_at(2) and open_by_handle_at(2). */
#pragma once

#define MAX_HANDLE_SZ 128

struct file_handle {
	unsigned int handle_bytes;
	int handle_type;
	unsigned char f_handle[];
};
