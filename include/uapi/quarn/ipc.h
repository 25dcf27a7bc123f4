/* System V IPC: flags, commands and the permission header, shared by the kernel and user programs. */
#pragma once

#define IPC_PRIVATE 0

#define IPC_CREAT  00001000
#define IPC_EXCL   00002000
#define IPC_NOWAIT 00004000

#define IPC_RMID 0
#define IPC_SET  1
#define IPC_STAT 2
#define IPC_INFO 3

#define IPC_64 0x0100

struct ipc64_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
	unsigned short __pad2;
	unsigned int __pad3;
	unsigned long long __unused1;
	unsigned long long __unused2;
};
