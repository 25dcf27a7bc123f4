/*
 * memmove: copy between possibly overlapping buffers. Every step loads before it stores, so the
 * 32-byte blocks run in the direction that never overwrites source bytes not yet read. With
 * enhanced REP MOVSB, the patch site in the forward path is replaced by a fall-through into
 * a single REP MOVSB.
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl memmove
	.globl __memmove
	.type memmove, @function
	.type __memmove, @function
	.p2align 4
memmove:
__memmove:
	movq	%rdi, %rax
	cmpq	$32, %rdx
	jb	.Ltail

	/* Forward when src >= dst or src + len <= dst; otherwise backward. */
	cmpq	%rdi, %rsi
	jge	.Lforward
	movq	%rsi, %r8
	addq	%rdx, %r8
	cmpq	%rdi, %r8
	jg	.Lbackward

.Lforward:
	/* Alternative site: the jump goes away when the CPU has enhanced REP MOVSB. */
	ALTERNATIVE "jmp .Lforward_generic", "", X86_FEATURE_ERMS
	movq	%rdx, %rcx
	rep movsb
	ret

.Lforward_generic:
	cmpq	$680, %rdx
	jb	.Lforward_blocks
	cmpb	%dil, %sil
	jne	.Lforward_blocks
	/* Same low byte, long copy: REP MOVSQ, with the last word saved to cover len % 8. */
	movq	-8(%rsi, %rdx), %r11
	leaq	-8(%rdi, %rdx), %r10
	movq	%rdx, %rcx
	shrq	$3, %rcx
	rep movsq
	movq	%r11, (%r10)
	ret

.Lforward_blocks:
	subq	$32, %rdx
.Lforward_loop:
	subq	$32, %rdx
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	2*8(%rsi), %r10
	movq	3*8(%rsi), %r11
	leaq	4*8(%rsi), %rsi
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, 2*8(%rdi)
	movq	%r11, 3*8(%rdi)
	leaq	4*8(%rdi), %rdi
	jae	.Lforward_loop
	addq	$32, %rdx
	jmp	.Ltail

.Lbackward:
	cmpq	$680, %rdx
	jb	.Lbackward_blocks
	cmpb	%dil, %sil
	jne	.Lbackward_blocks
	/* Same low byte, long copy: REP MOVSQ downwards, the first word saved to cover len % 8. */
	movq	(%rsi), %r11
	movq	%rdi, %r10
	leaq	-8(%rsi, %rdx), %rsi
	leaq	-8(%rdi, %rdx), %rdi
	movq	%rdx, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	cld
	movq	%r11, (%r10)
	ret

.Lbackward_blocks:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$32, %rdx
.Lbackward_loop:
	subq	$32, %rdx
	movq	-1*8(%rsi), %r8
	movq	-2*8(%rsi), %r9
	movq	-3*8(%rsi), %r10
	movq	-4*8(%rsi), %r11
	leaq	-4*8(%rsi), %rsi
	movq	%r8, -1*8(%rdi)
	movq	%r9, -2*8(%rdi)
	movq	%r10, -3*8(%rdi)
	movq	%r11, -4*8(%rdi)
	leaq	-4*8(%rdi), %rdi
	jae	.Lbackward_loop
	addq	$32, %rdx
	subq	%rdx, %rsi
	subq	%rdx, %rdi

	/* 0..31 bytes: both halves loaded before either is stored, so overlap is harmless. */
.Ltail:
	cmpq	$16, %rdx
	jb	.Lless_16
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	-2*8(%rsi, %rdx), %r10
	movq	-1*8(%rsi, %rdx), %r11
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, -2*8(%rdi, %rdx)
	movq	%r11, -1*8(%rdi, %rdx)
	ret
.Lless_16:
	cmpq	$8, %rdx
	jb	.Lless_8
	movq	(%rsi), %r8
	movq	-8(%rsi, %rdx), %r9
	movq	%r8, (%rdi)
	movq	%r9, -8(%rdi, %rdx)
	ret
.Lless_8:
	cmpq	$4, %rdx
	jb	.Lless_4
	movl	(%rsi), %r8d
	movl	-4(%rsi, %rdx), %r9d
	movl	%r8d, (%rdi)
	movl	%r9d, -4(%rdi, %rdx)
	ret
.Lless_4:
	cmpq	$2, %rdx
	jb	.Lless_2
	movw	(%rsi), %r8w
	movw	-2(%rsi, %rdx), %r9w
	movw	%r8w, (%rdi)
	movw	%r9w, -2(%rdi, %rdx)
	ret
.Lless_2:
	testq	%rdx, %rdx
	jz	.Ldone
	movb	(%rsi), %r8b
	movb	%r8b, (%rdi)
.Ldone:
	ret
	.size memmove, . - memmove
	.size __memmove, . - __memmove

	.section .note.GNU-stack, "", @progbits
