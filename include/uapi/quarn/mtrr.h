/* /proc/mtrr ioctl records and commands (bases and sizes in bytes, or 4 KiB pages for *_PAGE_*). */
#pragma once
#include <stdint.h>

struct mtrr_sentry {
	uint64_t base;
	uint32_t size;
	uint32_t type;
};

struct mtrr_gentry {
	uint64_t base;
	uint32_t size;
	uint32_t regnum;
	uint32_t type;
	uint32_t _pad;
};

struct mtrr_sentry32 {
	uint32_t base;
	uint32_t size;
	uint32_t type;
};

struct mtrr_gentry32 {
	uint32_t regnum;
	uint32_t base;
	uint32_t size;
	uint32_t type;
};

#define MTRRIOC_ADD_ENTRY       0x40104D00U
#define MTRRIOC_SET_ENTRY       0x40104D01U
#define MTRRIOC_DEL_ENTRY       0x40104D02U
#define MTRRIOC_GET_ENTRY       0xC0184D03U
#define MTRRIOC_KILL_ENTRY      0x40104D04U
#define MTRRIOC_ADD_PAGE_ENTRY  0x40104D05U
#define MTRRIOC_SET_PAGE_ENTRY  0x40104D06U
#define MTRRIOC_DEL_PAGE_ENTRY  0x40104D07U
#define MTRRIOC_GET_PAGE_ENTRY  0xC0184D08U
#define MTRRIOC_KILL_PAGE_ENTRY 0x40104D09U

#define MTRRIOC32_ADD_ENTRY       0x400C4D00U
#define MTRRIOC32_SET_ENTRY       0x400C4D01U
#define MTRRIOC32_DEL_ENTRY       0x400C4D02U
#define MTRRIOC32_GET_ENTRY       0xC0104D03U
#define MTRRIOC32_KILL_ENTRY      0x400C4D04U
#define MTRRIOC32_ADD_PAGE_ENTRY  0x400C4D05U
#define MTRRIOC32_SET_PAGE_ENTRY  0x400C4D06U
#define MTRRIOC32_DEL_PAGE_ENTRY  0x400C4D07U
#define MTRRIOC32_GET_PAGE_ENTRY  0xC0104D08U
#define MTRRIOC32_KILL_PAGE_ENTRY 0x400C4D09U
