# System V semaphores, message queues, shared memory and POSIX message queues from user space.
quarn_utest(ipc SMP 2 APPEND "utest=ipc_sem,ipc_msg,ipc_shm,ipc_mq")
