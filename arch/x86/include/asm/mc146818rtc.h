/* x86 CMOS RTC ports: index at 0x70, data at 0x71. */
#pragma once

#define RTC_PORT(x) (0x70 + (x))
#define RTC_IRQ 8
