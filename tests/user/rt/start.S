/*
 * Entry of every test program: the kernel leaves argc, the argument and environment pointers
 * and the auxiliary vector on the stack; rt_start gets a pointer to argc on an aligned stack.
 */
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	movq	%rsp, %rdi
	andq	$-16, %rsp
	call	rt_start
	hlt
	.size	_start, . - _start

	.section .note.GNU-stack, "", @progbits
