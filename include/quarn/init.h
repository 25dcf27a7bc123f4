/* Boot-only sections, initcall levels and boot-option records. */
#pragma once
#include <quarn/types.h>

#define __init          __section(".init.text") __cold noinline
#define __initdata      __section(".init.data")
#define __initconst     __section(".init.rodata")
#define __exit
#define __ref
#define __refdata

#ifndef __ASSEMBLY__
typedef int (*initcall_t)(void);
/* An initcall entry is a 32-bit offset from the entry to the function, as the tables are stored. */
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
	return (initcall_t)((unsigned long)entry + *entry);
}

/*
 * An initcall entry is a 32-bit offset from the entry to the function. C++ cannot express a
 * self-relative offset, so a never-called emitter function places the entry with an asm
 * statement that names the function through an immediate operand (mangled name and all).
 */
#define __define_initcall(fn, secid) ___define_initcall(fn, secid, __COUNTER__)
#define ___define_initcall(fn, secid, id) ____define_initcall(fn, secid, id)
#define ____define_initcall(fn, secid, id)                                                \
	__attribute__((__used__, __section__(".discard.initcall"))) static void               \
	__initcall_emit_##id(void)                                                            \
	{                                                                                     \
		__asm__ __volatile__(".pushsection .initcall" #secid ".init, \"a\"\n"          \
				     ".p2align 2\n"                                              \
				     ".long %c0 - .\n"                                            \
				     ".popsection\n" ::"i"(&fn));                                \
	}

#define early_initcall(fn)          __define_initcall(fn, early)
#define pure_initcall(fn)           __define_initcall(fn, 0)
#define core_initcall(fn)           __define_initcall(fn, 1)
#define core_initcall_sync(fn)      __define_initcall(fn, 1s)
#define postcore_initcall(fn)       __define_initcall(fn, 2)
#define postcore_initcall_sync(fn)  __define_initcall(fn, 2s)
#define arch_initcall(fn)           __define_initcall(fn, 3)
#define arch_initcall_sync(fn)      __define_initcall(fn, 3s)
#define subsys_initcall(fn)         __define_initcall(fn, 4)
#define subsys_initcall_sync(fn)    __define_initcall(fn, 4s)
#define fs_initcall(fn)             __define_initcall(fn, 5)
#define fs_initcall_sync(fn)        __define_initcall(fn, 5s)
#define rootfs_initcall(fn)         __define_initcall(fn, rootfs)
#define device_initcall(fn)         __define_initcall(fn, 6)
#define device_initcall_sync(fn)    __define_initcall(fn, 6s)
#define late_initcall(fn)           __define_initcall(fn, 7)
#define late_initcall_sync(fn)      __define_initcall(fn, 7s)
#define console_initcall(fn)        __define_initcall(fn, con)

/* Boot option record: the handler returns 1 when it consumed the option. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                          \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;           \
	static struct obs_kernel_param __setup_##unique_id __used                             \
		__section(".init.setup") __aligned(sizeof(long)) = {                         \
			__setup_str_##unique_id, fn, early }

#define __setup(str, fn)     __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern char boot_command_line[];
extern char *saved_command_line;
extern initcall_entry_t __initcall_start[], __initcall0_start[], __initcall_end[];
extern initcall_entry_t __con_initcall_start[], __con_initcall_end[];
extern const struct obs_kernel_param __setup_start[], __setup_end[];
}

#define COMMAND_LINE_SIZE 2048

int do_one_initcall(initcall_t fn);
void parse_early_param(void);
void parse_early_options(char *cmdline);
void setup_arch(char **cmdline_p);
void rest_init(void);
[[noreturn]] void start_kernel(void);

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};
extern enum system_states system_state;
extern bool early_boot_irqs_disabled;
#endif
