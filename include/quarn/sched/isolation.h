/*
 * Housekeeping CPUs: the CPUs that keep each kind of kernel duty when boot options isolate
 * others ("isolcpus=", "nohz_full=").
 */
#pragma once
#include <quarn/types.h>

struct cpumask;
struct task_struct;

enum hk_flags {
	HK_FLAG_TIMER = 0x1,
	HK_FLAG_RCU = 0x2,
	HK_FLAG_MISC = 0x4,
	HK_FLAG_SCHED = 0x8,
	HK_FLAG_TICK = 0x10,
	HK_FLAG_DOMAIN = 0x20,
	HK_FLAG_WQ = 0x40,
};

bool housekeeping_enabled(unsigned int flags);
const struct cpumask *housekeeping_cpumask(unsigned int flags);
bool housekeeping_test_cpu(int cpu, unsigned int flags);
int housekeeping_any_cpu(unsigned int flags);
void housekeeping_affine(struct task_struct *t, unsigned int flags);

/* Whether cpu keeps the duties of flags (every CPU does until an isolation option says otherwise). */
static inline bool housekeeping_cpu(int cpu, unsigned int flags)
{
	return housekeeping_test_cpu(cpu, flags);
}
