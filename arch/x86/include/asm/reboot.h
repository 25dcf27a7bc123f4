/* The x86 machine operations behind restart, halt and power-off, and the NMI shoot-down. */
#pragma once
#include <quarn/types.h>

struct pt_regs;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

extern struct machine_ops machine_ops;
extern int reboot_emergency;
extern bool port_cf9_safe;

void native_machine_crash_shutdown(struct pt_regs *regs);
void native_machine_shutdown(void);
[[noreturn]] void machine_real_restart(unsigned int type);
#define MRR_BIOS 0
#define MRR_APM  1

typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void run_crash_ipi_callback(struct pt_regs *regs);
