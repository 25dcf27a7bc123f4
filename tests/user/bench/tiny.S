/* The smallest static program: exits with status 0. The exec benchmark runs it. */
	.text
	.globl _start
_start:
	movl $60, %eax /* exit */
	xorl %edi, %edi
	syscall
	hlt
