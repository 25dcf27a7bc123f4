/* Exception-table search and sort, and the queries whether an address is kernel code or data. */
#pragma once
#include <quarn/types.h>
#include <asm/extable.h>

struct module;

extern "C" {
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
void swap_ex(struct exception_table_entry *a, struct exception_table_entry *b);

const struct exception_table_entry *search_exception_tables(unsigned long add);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);

int init_kernel_text(unsigned long addr);
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

extern int main_extable_sort_needed;
