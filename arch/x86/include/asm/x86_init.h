/* Platform operation tables: hooks that platforms (PVH, Xen, Hyper-V ...) override at boot. */
#pragma once
#include <quarn/types.h>

struct x86_init_acpi {
	void (*set_root_pointer)(u64 addr);
	u64 (*get_root_pointer)(void);
	void (*reduced_hw_early_init)(void);
};

struct x86_init_ops {
	struct x86_init_acpi acpi;
};

extern "C" struct x86_init_ops x86_init;
u64 x86_default_get_root_pointer(void);
void x86_default_set_root_pointer(u64 addr);
