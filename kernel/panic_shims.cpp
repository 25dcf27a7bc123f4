/*
 * Stand-ins for services that panic, oops, reboot and stack-dump code use and other subsystems
 * own. Each is weak: the owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/reboot.h>
#include <quarn/extable.h>
#include <quarn/bug.h>
#include <asm/processor.h>

struct pt_regs;

__weak bool cpu_in_idle(unsigned long pc)
{
	return false;
}

__weak void tracing_off(void)
{
}

__weak void disable_trace_on_warning(void)
{
}

__weak void ftrace_dump(int oops_dump_mode)
{
}

/* Debugger, crash kernel, modules: none can be present yet. */
__weak void kgdb_panic(const char *msg)
{
}

__weak bool kexec_crash_loaded(void)
{
	return false;
}

__weak void __crash_kexec(struct pt_regs *regs)
{
}

__weak void native_machine_crash_shutdown(struct pt_regs *regs)
{
}

__weak void print_modules(void)
{
}

__weak const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	return nullptr;
}

__weak struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	return nullptr;
}

/* Task, memory and timer reports of panic_print. */

/* Virtual terminals. */
__weak void unblank_screen(void)
{
}

__weak void crash_smp_send_stop(void)
{
}

[[noreturn]] __weak void stop_this_cpu(void *dummy)
{
	halt_forever();
}

/* User-mode helpers: nothing registered to shut down. */
__weak void usermodehelper_disable(void)
{
}

/* Firmware: no ACPI reset register, no EFI runtime, no measured launch, no DMI strings. */
__weak void acpi_reboot(void)
{
}

__weak void efi_reboot(enum reboot_mode mode, const char *data)
{
}

__weak bool efi_capsule_pending(int *reset_type)
{
	return false;
}

__weak bool efi_reboot_required(void)
{
	return false;
}

__weak bool efi_runtime_disabled(void)
{
	return true;
}

__weak void tboot_shutdown(u32 shutdown_type)
{
}

__weak const char *dmi_get_system_info(int field)
{
	return nullptr;
}
