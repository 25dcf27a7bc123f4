/* The capability module's inner steps, shared with the in-kernel tests. */
#pragma once
#include <quarn/security.h>

bool cap_ambient_invariant_ok(const struct cred *cred);
bool rootid_owns_currentns(kuid_t kroot);
/* Decodes a raw "security.capability" value of a file system in fs_ns. */
[[nodiscard]] int cap_parse_disk_caps(const void *value, int size, struct user_namespace *fs_ns,
				      struct cpu_vfs_cap_data *cpu_caps);
/* The exec's permitted set from file capabilities: -EPERM when an effective program loses some. */
[[nodiscard]] int bprm_caps_from_vfs_caps(struct cpu_vfs_cap_data *caps, struct quarn_binprm *bprm,
					  bool *effective, bool *has_fcap);
