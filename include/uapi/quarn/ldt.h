/*
 * The descriptor record of modify_ldt(2), set_thread_area(2) and get_thread_area(2), and the
 * size of the local descriptor table.
 */
#pragma once
#include <stdint.h>

#define LDT_ENTRIES    8192
#define LDT_ENTRY_SIZE 8

/* modify_ldt functions. */
#define MODIFY_LDT_READ         0
#define MODIFY_LDT_WRITE_OLD    1
#define MODIFY_LDT_READ_DEFAULT 2
#define MODIFY_LDT_WRITE        0x11

/* contents values */
#define MODIFY_LDT_CONTENTS_DATA     0
#define MODIFY_LDT_CONTENTS_STACK    1
#define MODIFY_LDT_CONTENTS_CODE     2
#define MODIFY_LDT_CONTENTS_CONFORM  3

struct user_desc {
	uint32_t entry_number;
	uint32_t base_addr;
	uint32_t limit;
	uint32_t seg_32bit : 1;
	uint32_t contents : 2;
	uint32_t read_exec_only : 1;
	uint32_t limit_in_pages : 1;
	uint32_t seg_not_present : 1;
	uint32_t useable : 1;
	uint32_t lm : 1;
};

/* The TLS slots of the global table that set_thread_area may fill. */
#define GDT_ENTRY_TLS_FIRST 12
#define GDT_ENTRY_TLS_LAST  14
