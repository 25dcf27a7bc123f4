/* EFI run-time services: what reboot and set-up ask of the firmware interface. */
#pragma once
#include <quarn/types.h>

void efi_reboot(enum reboot_mode mode, const char *data);
bool efi_capsule_pending(int *reset_type);
bool efi_reboot_required(void);
bool efi_runtime_disabled(void);
