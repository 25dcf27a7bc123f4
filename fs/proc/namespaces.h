/* The per-process namespace entries: the "ns" directory and the user-namespace map files. */
#pragma once
#include <quarn/fs.h>

extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
extern const struct file_operations proc_pid_sched_autogroup_operations;
