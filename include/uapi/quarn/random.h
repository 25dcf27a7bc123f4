/* Requests of the random device files, shared by the kernel and user programs. */
#pragma once

/* The input pool's entropy in bits (int). */
#define RNDGETENTCNT 0x80045200u
/* Credit the input pool with an int number of bits (CAP_SYS_ADMIN). */
#define RNDADDTOENTCNT 0x40045201u
/* Mix a struct rand_pool_info into the input pool and credit its count (CAP_SYS_ADMIN). */
#define RNDADDENTROPY 0x40085203u
/* Set the entropy counts to 0 (CAP_SYS_ADMIN); the pool contents stay. */
#define RNDZAPENTCNT 0x5204u
#define RNDCLEARPOOL 0x5206u
/* Reseed the generator from the input pool now (CAP_SYS_ADMIN); ENODATA before it is seeded. */
#define RNDRESEEDCRNG 0x5207u

/* The record of RNDADDENTROPY: the entropy it carries in bits, then buf_size bytes of data. */
struct rand_pool_info {
	int entropy_count;
	int buf_size;
	unsigned int buf[];
};
