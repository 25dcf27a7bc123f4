/* Cross-CPU calls used by tree RCU (expedited grace periods and barriers). */
#pragma once
#include <quarn/smp.h>
