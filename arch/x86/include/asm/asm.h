/*
 * Assembly helpers shared by inline and out-of-line assembly: exception-table entries that
 * let an instruction fault and resume at a fix-up address through a handler.
 */
#pragma once

#ifdef __ASSEMBLY__
#define _ASM_EXTABLE_HANDLE(from, to, handler) \
	.pushsection "__ex_table", "a";        \
	.balign 4;                             \
	.long (from) - .;                      \
	.long (to) - .;                        \
	.long (handler) - .;                   \
	.popsection
#else
/* Each field counts from its own address (three self-relative offsets, 12 bytes). */
#define _ASM_EXTABLE_HANDLE(from, to, handler)        \
	" .pushsection \"__ex_table\",\"a\"\n"        \
	" .balign 4\n"                                \
	" .long (" #from ") - .\n"                    \
	" .long (" #to ") - .\n"                      \
	" .long (" #handler ") - .\n"                 \
	" .popsection\n"
#endif

#define _ASM_EXTABLE(from, to)        _ASM_EXTABLE_HANDLE(from, to, ex_handler_default)
#define _ASM_EXTABLE_FAULT(from, to)  _ASM_EXTABLE_HANDLE(from, to, ex_handler_fault)
#define _ASM_EXTABLE_UA(from, to)     _ASM_EXTABLE_HANDLE(from, to, ex_handler_uaccess)
