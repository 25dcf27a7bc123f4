/* Functions whose return value fault-injection may override, marked at build time with the kind of error they can return. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

struct pt_regs;

enum {
	EI_ETYPE_NONE = 0,       /* not injectable */
	EI_ETYPE_NULL = 1,       /* may return a null pointer */
	EI_ETYPE_ERRNO = 2,      /* may return a negative error number */
	EI_ETYPE_ERRNO_NULL = 3, /* either */
};

struct error_injection_entry {
	unsigned long addr;
	int etype;
};

/*
 * Mark a function as injectable. The entries gather in the identifier-named section
 * "error_injection_whitelist", bounded by __start_/__stop_error_injection_whitelist.
 */
#define ALLOW_ERROR_INJECTION(fname, _etype)                                                       \
	static const struct error_injection_entry __used __attribute__((section("error_injection_whitelist"), aligned(8))) \
		_eil_addr_##fname = { (unsigned long)&fname, EI_ETYPE_##_etype }

bool within_error_injection_list(unsigned long addr);
int get_injectable_error_type(unsigned long addr);
/* Register [start, end) entries owned by priv (NULL for the image). */
void populate_error_injection_list(const struct error_injection_entry *start,
				   const struct error_injection_entry *end, void *priv);
/* Remove every entry owned by priv (a departing module). */
void remove_error_injection_entries(void *priv);
const char *error_type_string(int etype);

/* x86: make a probed function return at once by resuming at a bare return. */
extern "C" void just_return_func(void);
void override_function_with_return(struct pt_regs *regs);

/* Symbol size and offset of an address in the kernel image; false when unknown. */
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
