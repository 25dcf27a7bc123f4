# The file-system core on the in-memory root: names, walks, opens, descriptors, pipes.
quarn_ktest(vfs SUITES vfs_core,vfs_pipe,vfs_fd TIMEOUT 120)
quarn_ktest(vfs_smp4 SUITES vfs_fd,vfs_pipe TIMEOUT 120 ARGS --smp 4)
quarn_debug_ktest(vfs SUITES vfs_core,vfs_pipe,vfs_fd TIMEOUT 180 ARGS --smp 4)
quarn_utest(vfs_ioctl SMP 2 APPEND "utest=vfs_ioctl,vfs_fstypes,mnt_listing")
quarn_ktest(vfs_ioctl_core SUITES vfs_ioctl_core TIMEOUT 120)
quarn_utest(vfs_compat32 SMP 2 APPEND "utest=vfs_compat32")
quarn_ktest(vfs_rcuwalk SUITES vfs_rcuwalk TIMEOUT 120 ARGS --smp 4)
quarn_debug_ktest(vfs_rcuwalk SUITES vfs_rcuwalk TIMEOUT 180 ARGS --smp 4)
