/* User-wait (UMWAIT/TPAUSE) control: the value every CPU's control MSR is given. */
#pragma once
#include <quarn/types.h>

/* Bits 31:2 the longest wait in TSC cycles, bit 0 set when C0.2 is not allowed. */
constexpr u32 UMWAIT_C02_ENABLE = 0;
constexpr u32 UMWAIT_CTRL_C02_DISABLE = 1u << 0;
constexpr u32 UMWAIT_CTRL_MAX_TIME_MASK = ~3u;

constexpr u32 umwait_ctrl_val(u32 max_time, u32 c02_disable)
{
	return (max_time & UMWAIT_CTRL_MAX_TIME_MASK) | (c02_disable & UMWAIT_CTRL_C02_DISABLE);
}
constexpr u32 umwait_ctrl_max_time(u32 ctrl) { return ctrl & UMWAIT_CTRL_MAX_TIME_MASK; }
constexpr bool umwait_ctrl_c02_enabled(u32 ctrl) { return !(ctrl & UMWAIT_CTRL_C02_DISABLE); }

/* The default: 100000 TSC cycles, C0.2 allowed. */
constexpr u32 UMWAIT_DEFAULT_CONTROL = umwait_ctrl_val(100000, UMWAIT_C02_ENABLE);

extern u32 umwait_control_cached;
extern u32 orig_umwait_control_cached;

/* Writes umwait_control_cached to this CPU's control MSR; the argument is not used. */
void umwait_update_control_msr(void *unused);
int umwait_cpu_online(unsigned int cpu);
int umwait_cpu_offline(unsigned int cpu);
void umwait_syscore_resume(void);
/* 0, -ENODEV without the waitpkg feature, or the error of the hot-plug registration. */
int umwait_init(void);
