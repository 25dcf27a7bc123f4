/*
 * The 32-bit ipc system call: one entry for every System V operation, selected by a call
 * number, with the layout version in its upper half.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/ipc.h>
#include <quarn/shm.h>

#define SEMOP      1
#define SEMGET     2
#define SEMCTL     3
#define SEMTIMEDOP 4
#define MSGSND     11
#define MSGRCV     12
#define MSGGET     13
#define MSGCTL     14
#define SHMAT      21
#define SHMDT      22
#define SHMGET     23
#define SHMCTL     24

struct compat_ipc_kludge {
	u32 msgp;
	s32 msgtyp;
};

static long compat_ksys_ipc(u32 call, int first, int second, u32 third, u32 ptr, u32 fifth)
{
	int version = (int)(call >> 16);
	call &= 0xffff;
	user_ptr<void> uptr((unsigned long)ptr);

	switch (call) {
	case SEMOP:
		return ksys_semop(first, user_ptr<struct sembuf>(uptr), (unsigned int)second);
	case SEMTIMEDOP:
		return compat_ksys_semtimedop(first, user_ptr<struct sembuf>(uptr), (unsigned int)second,
					      user_ptr<const void>((unsigned long)fifth));
	case SEMGET:
		return ksys_semget(first, second, (int)third);
	case SEMCTL: {
		u32 pad;
		if (!ptr)
			return -EINVAL;
		if (copy_from_user(&pad, uptr, sizeof(pad)))
			return -EFAULT;
		return compat_ksys_old_semctl(first, second, (int)third, pad);
	}
	case MSGSND:
		return compat_ksys_msgsnd(first, ptr, second, (int)third);
	case MSGRCV: {
		if (first < 0 || second < 0)
			return -EINVAL;
		if (!version) {
			struct compat_ipc_kludge ipck;
			if (!ptr)
				return -EINVAL;
			if (copy_from_user(&ipck, uptr, sizeof(ipck)))
				return -EFAULT;
			return compat_ksys_msgrcv(first, ipck.msgp, second, ipck.msgtyp, (int)third);
		}
		return compat_ksys_msgrcv(first, ptr, second, (int)fifth, (int)third);
	}
	case MSGGET:
		return ksys_msgget(first, second);
	case MSGCTL:
		return compat_ksys_old_msgctl(first, second, ptr);
	case SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long raddr;
		long err = do_shmat(first, (unsigned long)ptr, second, &raddr, 4096);
		if (err < 0)
			return err;
		u32 r32 = (u32)raddr;
		return copy_to_user(user_ptr<void>((unsigned long)third), &r32, sizeof(r32)) ? -EFAULT : 0;
	}
	case SHMDT:
		return ksys_shmdt((unsigned long)ptr);
	case SHMGET:
		return ksys_shmget(first, (size_t)(u32)second, (int)third);
	case SHMCTL:
		return compat_ksys_old_shmctl(first, second, ptr);
	}
	return -ENOSYS;
}
SYSCALL_ENTRY32(__ia32_compat_sys_ipc, compat_ksys_ipc)
