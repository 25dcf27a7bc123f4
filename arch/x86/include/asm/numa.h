/* x86 NUMA: the local APIC ID to memory node table. */
#pragma once
#include <quarn/types.h>

int apicid_to_node(int apicid);
