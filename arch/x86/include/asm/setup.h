/* Entry points and state of the x86 start-up path. */
#pragma once
#include <quarn/types.h>
#include <asm/bootparam.h>
#include <asm/ptrace.h>

extern "C" {
unsigned long __startup_64(unsigned long physaddr, struct boot_params *bp);
unsigned long __startup_secondary_64(void);
int early_make_pgtable(unsigned long address);
int __early_make_pgtable(unsigned long address, u64 pmd);
void reset_early_page_tables(void);
[[noreturn]] void x86_64_start_kernel(char *real_mode_data);
[[noreturn]] void x86_64_start_reservations(char *real_mode_data);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
void idt_setup_early_handler(void);
void x86_early_init_platform_quirks(void);
extern const char early_idt_handler_array[32][9];
extern unsigned int early_recursion_flag;
extern unsigned long initial_code, initial_gs, initial_stack;
extern char init_thread_union[];
}
void sanitize_boot_params(struct boot_params *bp);
void copy_bootdata(char *real_mode_data);
