/* SMT control state and the "mitigations=" switch consulted by the speculation mitigations. */
#pragma once
#include <quarn/types.h>

enum cpuhp_smt_control {
	CPU_SMT_ENABLED = 0,
	CPU_SMT_DISABLED = 1,
	CPU_SMT_FORCE_DISABLED = 2,
	CPU_SMT_NOT_SUPPORTED = 3,
	CPU_SMT_NOT_IMPLEMENTED = 4,
};

enum cpu_mitigations {
	CPU_MITIGATIONS_OFF = 0,
	CPU_MITIGATIONS_AUTO = 1,
	CPU_MITIGATIONS_AUTO_NOSMT = 2,
};

extern int cpu_smt_control;
void cpu_smt_disable(bool force);
bool cpu_smt_possible(void);
/* True while sibling threads run (the scheduler's view). */
bool sched_smt_active(void);

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
/* Parse a "mitigations=" value; exposed for tests. */
int mitigations_parse_cmdline(const char *arg);
