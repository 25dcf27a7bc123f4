/*
 * Entry of the x32 test program: the kernel leaves argc, the argument and environment
 * pointers and the auxiliary vector (4-byte words) on the stack; rtx_start gets a pointer to
 * argc (its alignment is checked there).
 */
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	movl	%esp, %edi
	andl	$-16, %esp
	call	rtx_start
	hlt
	.size	_start, . - _start

/* The signal restorer: the x32 rt_sigreturn (513 with the x32 marker). */
	.globl	rtx_rt_sigreturn_restorer
	.type	rtx_rt_sigreturn_restorer, @function
rtx_rt_sigreturn_restorer:
	movl	$0x40000201, %eax
	syscall
	hlt
	.size	rtx_rt_sigreturn_restorer, . - rtx_rt_sigreturn_restorer

/*
 * sreg_t rtx_clone_thread(flags, stack_top, ctid, fn): a thread on its own stack that runs
 * fn() and ends with its result (exit, not exit_group); the parent gets the new TID.
 */
	.globl	rtx_clone_thread
	.type	rtx_clone_thread, @function
rtx_clone_thread:
	movl	%esi, %esi
	subq	$16, %rsi
	movl	%ecx, %ecx
	movq	%rcx, (%rsi)
	movl	%edi, %edi
	movl	%edx, %r10d
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	movl	$0x40000038, %eax	/* clone */
	syscall
	testq	%rax, %rax
	jnz	1f
	movq	(%rsp), %rax
	call	*%rax
	movl	%eax, %edi
	movl	$0x4000003c, %eax	/* exit */
	syscall
	hlt
1:	ret
	.size	rtx_clone_thread, . - rtx_clone_thread

	.section .note.GNU-stack, "", @progbits
