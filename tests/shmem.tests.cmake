# tmpfs, memfd, shared anonymous memory and writeback seen from user space.
quarn_utest(shmem SMP 2 APPEND "utest=tmpfs,memfd,shmem,wb")
