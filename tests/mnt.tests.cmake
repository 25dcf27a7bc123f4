# Mounts, statistics, splice and copies, extended attributes, ACLs and file handles from user space.
quarn_utest(mnt SMP 2 APPEND "utest=mnt_statfs,mnt_bind,mnt_umount,mnt_move,mnt_propagation,mnt_pivot_root,mnt_api,splice_copy,splice_pipe,xattr_tmpfs,xattr_acl,xattr_handle,mnt_listing")
# Freezing of super blocks, in the kernel.
quarn_ktest(mnt_freeze SUITES mnt_freeze ARGS --smp 2)
quarn_ktest(fs_parser SUITES fs_parser TIMEOUT 120)
