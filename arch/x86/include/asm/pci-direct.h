/* Early PCI configuration access through the 0xcf8/0xcfc ports (mechanism 1). */
#pragma once
#include <quarn/types.h>

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
/* A weak reference: the early console tests whether configuration writes are built in. */
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val) __weak;
