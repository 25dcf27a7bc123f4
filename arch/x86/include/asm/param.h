/* The tick rate: HZ ticks (jiffies) a second. */
#pragma once

#define HZ 250
