/* The record BSD process accounting appends for every process that ends (version 3). */
#pragma once
#include <stdint.h>

typedef uint16_t comp_t;

#define ACCT_COMM 16

struct acct_v3 {
	char ac_flag;
	char ac_version;
	uint16_t ac_tty;
	uint32_t ac_exitcode;
	uint32_t ac_uid;
	uint32_t ac_gid;
	uint32_t ac_pid;
	uint32_t ac_ppid;
	uint32_t ac_btime;
	uint32_t ac_etime; /* hundredths of a second, as an IEEE single-precision value */
	comp_t ac_utime;
	comp_t ac_stime;
	comp_t ac_mem;
	comp_t ac_io;
	comp_t ac_rw;
	comp_t ac_minflt;
	comp_t ac_majflt;
	comp_t ac_swaps;
	char ac_comm[ACCT_COMM];
};

/* ac_flag */
#define AFORK 0x01
#define ASU   0x02
#define ACORE 0x08
#define AXSIG 0x10

#define ACCT_VERSION 3
