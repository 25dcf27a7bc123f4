/*
 * Entry of the 32-bit test program: the kernel leaves argc, the argument and environment
 * pointers and the auxiliary vector (4-byte words) on the stack; rt32_start gets a pointer to
 * argc and the stack as the kernel left it (its alignment is checked).
 */
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	movl	%esp, %eax
	andl	$-16, %esp
	subl	$12, %esp
	pushl	%eax
	call	rt32_start
	hlt
	.size	_start, . - _start

/* long rt32_syscall6(nr, a, b, c, d, e, f): the 32-bit call convention from cdecl. */
	.globl	rt32_syscall6
	.type	rt32_syscall6, @function
rt32_syscall6:
	pushl	%ebp
	pushl	%edi
	pushl	%esi
	pushl	%ebx
	movl	20(%esp), %eax
	movl	24(%esp), %ebx
	movl	28(%esp), %ecx
	movl	32(%esp), %edx
	movl	36(%esp), %esi
	movl	40(%esp), %edi
	movl	44(%esp), %ebp
	int	$0x80
	popl	%ebx
	popl	%esi
	popl	%edi
	popl	%ebp
	ret
	.size	rt32_syscall6, . - rt32_syscall6

/* The signal restorers: return through sigreturn (plain frame) or rt_sigreturn. */
	.globl	rt32_sigreturn_restorer
	.type	rt32_sigreturn_restorer, @function
rt32_sigreturn_restorer:
	popl	%eax
	movl	$119, %eax
	int	$0x80
	hlt
	.size	rt32_sigreturn_restorer, . - rt32_sigreturn_restorer

	.globl	rt32_rt_sigreturn_restorer
	.type	rt32_rt_sigreturn_restorer, @function
rt32_rt_sigreturn_restorer:
	movl	$173, %eax
	int	$0x80
	hlt
	.size	rt32_rt_sigreturn_restorer, . - rt32_rt_sigreturn_restorer

	.section .note.GNU-stack, "", @progbits
