/* User-mode helpers: starting user programs from the kernel, and disabling that around suspend. */
#pragma once
#include <quarn/types.h>

/* How far helpers are disabled: not, while tasks freeze, or fully. */
enum umh_disable_depth : int {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

void usermodehelper_disable(void);
int __usermodehelper_disable(enum umh_disable_depth depth);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
