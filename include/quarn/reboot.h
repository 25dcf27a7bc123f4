/*
 * Restart, halt and power-off: the machine-independent entry points, the reboot notifiers that
 * let drivers quiesce hardware, and the restart handlers that perform the reset.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/notifier.h>

#define SYS_DOWN      0x0001 /* notifier event: restart */
#define SYS_RESTART   SYS_DOWN
#define SYS_HALT      0x0002
#define SYS_POWER_OFF 0x0003

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

/* The x86 reset methods, by their letter in the "reboot=" option. */
enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;
extern int C_A_D;

extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

extern struct blocking_notifier_head reboot_notifier_list;

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

void kernel_restart_prepare(char *cmd);
[[noreturn]] void kernel_restart(char *cmd);
[[noreturn]] void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);
void migrate_to_reboot_cpu(void);

/* Parse one "reboot=" value (exposed for tests); returns 1 (handled). */
int reboot_setup(char *str);

/* The machine's own operations (asm/reboot.h holds the table). */
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
struct pt_regs;
void machine_crash_shutdown(struct pt_regs *regs);
void machine_emergency_restart(void);
void nmi_panic_self_stop(struct pt_regs *regs);
