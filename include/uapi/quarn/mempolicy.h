/* NUMA memory policies as user space names them: modes, mode flags and call flags. */
#pragma once

enum {
	MPOL_DEFAULT = 0,
	MPOL_PREFERRED = 1,
	MPOL_BIND = 2,
	MPOL_INTERLEAVE = 3,
	MPOL_LOCAL = 4,
	MPOL_MAX = 5,
};

#define MPOL_STATIC_NODES_FLAG   0x8000
#define MPOL_RELATIVE_NODES_FLAG 0x4000
#define MPOL_MODE_FLAGS          (MPOL_STATIC_NODES_FLAG | MPOL_RELATIVE_NODES_FLAG)

#define MPOL_GET_NODE         1
#define MPOL_GET_ADDR         2
#define MPOL_GET_MEMS_ALLOWED 4

#define MBIND_STRICT   1
#define MBIND_MOVE     2
#define MBIND_MOVE_ALL 4
#define MBIND_VALID    (MBIND_STRICT | MBIND_MOVE | MBIND_MOVE_ALL)
