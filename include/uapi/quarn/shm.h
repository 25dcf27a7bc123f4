/* System V shared memory: flags, commands and user layouts. */
#pragma once
#include <quarn/ipc.h>

#define SHM_DEST   01000
#define SHM_LOCKED 02000
#define SHM_HUGETLB   04000
#define SHM_NORESERVE 010000
#define SHM_HUGE_SHIFT 26
#define SHM_HUGE_MASK  0x3f

#define SHM_RDONLY 010000
#define SHM_RND    020000
#define SHM_REMAP  040000
#define SHM_EXEC   0100000

#define SHM_LOCK     11
#define SHM_UNLOCK   12
#define SHM_STAT     13
#define SHM_INFO     14
#define SHM_STAT_ANY 15

#define SHMMIN 1
#define SHMMNI 4096
#define SHMMAX (~0UL - (1UL << 24))
#define SHMALL (~0UL - (1UL << 24))
#define SHMSEG SHMMNI
#define SHMLBA 4096

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	unsigned long long shm_segsz;
	long long shm_atime;
	long long shm_dtime;
	long long shm_ctime;
	int shm_cpid;
	int shm_lpid;
	unsigned long long shm_nattch;
	unsigned long long __unused4;
	unsigned long long __unused5;
};

struct shminfo64 {
	unsigned long long shmmax;
	unsigned long long shmmin;
	unsigned long long shmmni;
	unsigned long long shmseg;
	unsigned long long shmall;
	unsigned long long __unused1;
	unsigned long long __unused2;
	unsigned long long __unused3;
	unsigned long long __unused4;
};

struct shm_info {
	int used_ids;
	unsigned int __pad;
	unsigned long long shm_tot;
	unsigned long long shm_rss;
	unsigned long long shm_swp;
	unsigned long long swap_attempts;
	unsigned long long swap_successes;
};
