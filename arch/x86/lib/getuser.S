/*
 * Fixed-size loads from user memory: __get_user_1/2/4/8. In: RAX = user address. Out: RAX = 0
 * or -EFAULT, RDX = the value zero-extended (0 on error). Only RAX, RDX and the flags change.
 * After the range check the address is masked with the check's carry, so that a mispredicted
 * check cannot load from a kernel address speculatively.
 */
#include <asm/asm.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include <asm/smap.h>

#define EFAULT 14

	.text

.macro get_user_n size, load
	.globl __get_user_\size
	.type __get_user_\size, @function
	.p2align 4
__get_user_\size:
	.if \size > 1
	addq	$(\size - 1), %rax
	jc	bad_get_user
	.endif
	movq	task_addr_limit(%rip), %rdx
	cmpq	%rdx, %rax
	jae	bad_get_user
	sbbq	%rdx, %rdx		/* all ones: the check passed */
	andq	%rdx, %rax
	ASM_STAC
1:	\load
	xorl	%eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_get_user_clac)
	.size __get_user_\size, . - __get_user_\size
.endm

	get_user_n 1, "movzbl (%rax), %edx"
	get_user_n 2, "movzwl -1(%rax), %edx"
	get_user_n 4, "movl -3(%rax), %edx"
	get_user_n 8, "movq -7(%rax), %rdx"

	.type bad_get_user_clac, @function
bad_get_user_clac:
	ASM_CLAC
bad_get_user:
	xorl	%edx, %edx
	movq	$(-EFAULT), %rax
	ret
	.size bad_get_user_clac, . - bad_get_user_clac

	.section .note.GNU-stack, "", @progbits
