/*
 * The 32-bit vDSO: the system-call entry of ia32 programs (int $0x80, with the landing pad the
 * kernel's fast doors return to) and the two signal-return trampolines.
 */
	.text

	.globl	__kernel_vsyscall
	.type	__kernel_vsyscall, @function
	.align	16
__kernel_vsyscall:
	int	$0x80
	.globl	int80_landing_pad
int80_landing_pad:
	ret
	.size	__kernel_vsyscall, . - __kernel_vsyscall

	.globl	__kernel_sigreturn
	.type	__kernel_sigreturn, @function
	.align	32
__kernel_sigreturn:
	popl	%eax
	movl	$119, %eax		/* sigreturn */
	int	$0x80
	.size	__kernel_sigreturn, . - __kernel_sigreturn

	.globl	__kernel_rt_sigreturn
	.type	__kernel_rt_sigreturn, @function
	.align	32
__kernel_rt_sigreturn:
	movl	$173, %eax		/* rt_sigreturn */
	int	$0x80
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn

	.section .note.GNU-stack, "", @progbits
