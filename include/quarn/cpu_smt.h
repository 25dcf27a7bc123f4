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

/* One of enum cpuhp_smt_control. */
extern int cpu_smt_control;
/* Start-up: switch SMT off ("nosmt", or a mitigation that needs it); force makes it final. */
void cpu_smt_disable(bool force);
/* Start-up, after CPU identification: a machine without siblings has nothing to switch. */
void cpu_smt_check_topology(void);
bool cpu_smt_possible(void);
/* May this CPU be brought up under the current setting? */
bool cpu_smt_allowed(unsigned int cpu);
/* Run-time switch: take every secondary sibling down and record ctrlval (off or forceoff). */
[[nodiscard]] int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval);
/* Run-time switch: record "on" and bring every present offline CPU back. */
[[nodiscard]] int cpuhp_smt_enable(void);

/* The smt/control and smt/active files: buf holds at least a page; return the length or -errno. */
ssize_t show_smt_control(char *buf);
ssize_t __store_smt_control(const char *buf, size_t count);
ssize_t show_smt_active(char *buf);

/* True while sibling threads run (the scheduler's view). */
bool sched_smt_active(void);

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
/* Parse a "mitigations=" value; exposed for tests. */
int mitigations_parse_cmdline(const char *arg);
