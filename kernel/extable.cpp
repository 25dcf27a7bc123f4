/* The kernel's exception table and the queries whether an address is kernel code or data. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/extable.h>
#include <quarn/bootsteps.h>
#include <asm/sections.h>

/*
 * The build links the table in object order, not sorted by address, so it is sorted once at
 * boot. A build step that sorts the image's table would clear this.
 */
int main_extable_sort_needed __initdata = 1;

void __init sort_main_extable(void)
{
	if (main_extable_sort_needed && __stop___ex_table - __start___ex_table > 0) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = search_kernel_exception_table(addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}

int init_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
	if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
		return 1;
	return system_state < SYSTEM_RUNNING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
	return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

/*
 * Module text, tracing trampolines, probe slots and program text join these queries with their
 * owners, which are not built: only the image holds code.
 */
int kernel_text_address(unsigned long addr)
{
	return core_kernel_text(addr);
}

/* Saved stack traces may hold start-up text addresses after that text is gone. */
int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	return init_kernel_text(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	return core_kernel_text((unsigned long)ptr);
}
