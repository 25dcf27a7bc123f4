/* memfd_create flags and file seals, shared by the kernel and user programs. */
#pragma once

#define MFD_CLOEXEC       0x0001U
#define MFD_ALLOW_SEALING 0x0002U
#define MFD_HUGETLB       0x0004U

#define MFD_HUGE_SHIFT 26
#define MFD_HUGE_MASK  0x3f

/* fcntl commands of seals. */
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034

#define F_SEAL_SEAL         0x0001
#define F_SEAL_SHRINK       0x0002
#define F_SEAL_GROW         0x0004
#define F_SEAL_WRITE        0x0008
#define F_SEAL_FUTURE_WRITE 0x0010
