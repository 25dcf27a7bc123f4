/* Records and commands of the file-level ioctls every file system shares. */
#pragma once
#include <stdint.h>

/* One extent of a file, as the extent-map query reports it (56 bytes). */
struct fiemap_extent {
	uint64_t fe_logical;  /* byte offset in the file */
	uint64_t fe_physical; /* byte offset on the device */
	uint64_t fe_length;
	uint64_t fe_reserved64[2];
	uint32_t fe_flags;
	uint32_t fe_reserved[3];
};

/* The extent-map request (32 bytes), followed by fm_extent_count extent records. */
struct fiemap {
	uint64_t fm_start;
	uint64_t fm_length;
	uint32_t fm_flags;          /* FIEMAP_FLAG_* in, the incompatible ones out */
	uint32_t fm_mapped_extents; /* out */
	uint32_t fm_extent_count;   /* room in fm_extents; 0 asks only for the count */
	uint32_t fm_reserved;
	struct fiemap_extent fm_extents[];
};

#define FIEMAP_MAX_OFFSET  (~0ULL)
#define FIEMAP_FLAG_SYNC   0x00000001 /* write dirty data back first */
#define FIEMAP_FLAG_XATTR  0x00000002 /* map the extended-attribute tree */
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST           0x00000001
#define FIEMAP_EXTENT_UNKNOWN        0x00000002
#define FIEMAP_EXTENT_DELALLOC       0x00000004
#define FIEMAP_EXTENT_ENCODED        0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED    0x00000100
#define FIEMAP_EXTENT_DATA_INLINE    0x00000200
#define FIEMAP_EXTENT_DATA_TAIL      0x00000400
#define FIEMAP_EXTENT_UNWRITTEN      0x00000800
#define FIEMAP_EXTENT_MERGED         0x00001000
#define FIEMAP_EXTENT_SHARED         0x00002000

/* Clone-range record (32 bytes). */
struct file_clone_range {
	int64_t src_fd;
	uint64_t src_offset;
	uint64_t src_length;
	uint64_t dest_offset;
};

/* Dedupe request: a 24-byte header, then dest_count 32-byte entries. */
#define DEDUPE_STATUS_SAME    0
#define DEDUPE_STATUS_DIFFERS 1

struct file_dedupe_range_info {
	int64_t dest_fd;
	uint64_t dest_offset;
	uint64_t bytes_deduped; /* out */
	int32_t status;        /* out: DEDUPE_STATUS_* or a negative error number */
	uint32_t reserved;      /* must be 0 */
};

struct file_dedupe_range {
	uint64_t src_offset;
	uint64_t src_length;
	uint16_t dest_count;
	uint16_t reserved1; /* must be 0 */
	uint32_t reserved2; /* must be 0 */
	struct file_dedupe_range_info info[];
};

/* Space reservation record of the preallocation commands (48 bytes). */
struct space_resv {
	int16_t l_type;
	int16_t l_whence;
	int64_t l_start;
	int64_t l_len;
	int32_t l_sysid;
	uint32_t l_pid;
	int32_t l_pad[4];
};

/* Commands (the _IO encodings spelt out). */
#define FIBMAP          0x00000001
#define FIGETBSZ        0x00000002
#define FIFREEZE        0xC0045877
#define FITHAW          0xC0045878
#define FITRIM          0xC0185879
#define FS_IOC_FIEMAP   0xC020660B
#define FICLONE         0x40049409
#define FICLONERANGE    0x4020940D
#define FIDEDUPERANGE   0xC0189436
#define FS_IOC_RESVSP   0x40305828
#define FS_IOC_RESVSP64 0x4030582A
/* The same two for 32-bit callers, whose record packs the 64-bit fields at 4-byte alignment. */
#define FS_IOC_RESVSP_32   0x402C5828
#define FS_IOC_RESVSP64_32 0x402C582A
