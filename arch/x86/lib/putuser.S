/*
 * Fixed-size stores to user memory: __put_user_1/2/4/8. In: RAX = value, RCX = user address.
 * Out: ECX = 0 or -EFAULT. RBX is used for the limit. The address must lie below
 * limit - (size - 1).
 */
#include <asm/asm.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include <asm/smap.h>

#define EFAULT 14

	.text

.macro put_user_n size, store
	.globl __put_user_\size
	.type __put_user_\size, @function
	.p2align 4
__put_user_\size:
	movq	task_addr_limit(%rip), %rbx
	.if \size > 1
	subq	$(\size - 1), %rbx
	.endif
	cmpq	%rbx, %rcx
	jae	bad_put_user
	ASM_STAC
1:	\store
	xorl	%ecx, %ecx
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_put_user_clac)
	.size __put_user_\size, . - __put_user_\size
.endm

	put_user_n 1, "movb %al, (%rcx)"
	put_user_n 2, "movw %ax, (%rcx)"
	put_user_n 4, "movl %eax, (%rcx)"
	put_user_n 8, "movq %rax, (%rcx)"

	.type bad_put_user_clac, @function
bad_put_user_clac:
	ASM_CLAC
bad_put_user:
	movl	$(-EFAULT), %ecx
	ret
	.size bad_put_user_clac, . - bad_put_user_clac

	.section .note.GNU-stack, "", @progbits
