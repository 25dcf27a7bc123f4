/*
 * Whole-page copy and clear. copy_page starts with an alternative site that jumps to the
 * register-loop body; with fast string moves it is patched to fall into REP MOVSQ. The three page clears are
 * chosen by the inline clear_page (asm/string_64.h).
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl copy_page
	.type copy_page, @function
	.p2align 4
copy_page:
	ALTERNATIVE "jmp copy_page_regs", "", X86_FEATURE_REP_GOOD
	movl	$(4096 / 8), %ecx
	rep movsq
	ret
	.size copy_page, . - copy_page

/* 64 rounds of eight loads then eight stores; all but the last five prefetch five lines ahead. */
	.globl copy_page_regs
	.type copy_page_regs, @function
	.p2align 4
copy_page_regs:
	subq	$16, %rsp
	movq	%rbx, 0(%rsp)
	movq	%r12, 8(%rsp)

	movl	$(4096 / 64 - 5), %ecx
.Lprefetched:
	prefetcht0 5*64(%rsi)
	decl	%ecx
	movq	0*8(%rsi), %rax
	movq	1*8(%rsi), %rbx
	movq	2*8(%rsi), %rdx
	movq	3*8(%rsi), %r8
	movq	4*8(%rsi), %r9
	movq	5*8(%rsi), %r10
	movq	6*8(%rsi), %r11
	movq	7*8(%rsi), %r12
	movq	%rax, 0*8(%rdi)
	movq	%rbx, 1*8(%rdi)
	movq	%rdx, 2*8(%rdi)
	movq	%r8, 3*8(%rdi)
	movq	%r9, 4*8(%rdi)
	movq	%r10, 5*8(%rdi)
	movq	%r11, 6*8(%rdi)
	movq	%r12, 7*8(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	jnz	.Lprefetched

	movl	$5, %ecx
.Llast:
	decl	%ecx
	movq	0*8(%rsi), %rax
	movq	1*8(%rsi), %rbx
	movq	2*8(%rsi), %rdx
	movq	3*8(%rsi), %r8
	movq	4*8(%rsi), %r9
	movq	5*8(%rsi), %r10
	movq	6*8(%rsi), %r11
	movq	7*8(%rsi), %r12
	movq	%rax, 0*8(%rdi)
	movq	%rbx, 1*8(%rdi)
	movq	%rdx, 2*8(%rdi)
	movq	%r8, 3*8(%rdi)
	movq	%r9, 4*8(%rdi)
	movq	%r10, 5*8(%rdi)
	movq	%r11, 6*8(%rdi)
	movq	%r12, 7*8(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	jnz	.Llast

	movq	0(%rsp), %rbx
	movq	8(%rsp), %r12
	addq	$16, %rsp
	ret
	.size copy_page_regs, . - copy_page_regs

/* Generic clear: 64 rounds of eight zero-word stores. */
	.globl clear_page_orig
	.type clear_page_orig, @function
	.p2align 4
clear_page_orig:
	xorl	%eax, %eax
	movl	$(4096 / 64), %ecx
.Lclear_loop:
	decl	%ecx
	movq	%rax, 0*8(%rdi)
	movq	%rax, 1*8(%rdi)
	movq	%rax, 2*8(%rdi)
	movq	%rax, 3*8(%rdi)
	movq	%rax, 4*8(%rdi)
	movq	%rax, 5*8(%rdi)
	movq	%rax, 6*8(%rdi)
	movq	%rax, 7*8(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lclear_loop
	ret
	.size clear_page_orig, . - clear_page_orig

	.globl clear_page_rep
	.type clear_page_rep, @function
	.p2align 4
clear_page_rep:
	movl	$(4096 / 8), %ecx
	xorl	%eax, %eax
	rep stosq
	ret
	.size clear_page_rep, . - clear_page_rep

	.globl clear_page_erms
	.type clear_page_erms, @function
	.p2align 4
clear_page_erms:
	movl	$4096, %ecx
	xorl	%eax, %eax
	rep stosb
	ret
	.size clear_page_erms, . - clear_page_erms

	.section .note.GNU-stack, "", @progbits
