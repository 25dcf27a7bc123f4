/* The kernel debugger: the panic hook. */
#pragma once
#include <quarn/types.h>

void kgdb_panic(const char *msg);
