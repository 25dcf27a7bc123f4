/*
 * memset and its variants. memset starts with an alternative site that jumps to the generic
 * body; at start-up it is patched to fall into the REP STOSQ body below it (fast string stores) or to
 * jump to memset_erms (enhanced REP STOSB).
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl memset
	.globl __memset
	.type memset, @function
	.type __memset, @function
	.p2align 4
memset:
__memset:
	ALTERNATIVE_2 "jmp memset_orig", "", X86_FEATURE_REP_GOOD, \
		      "jmp memset_erms", X86_FEATURE_ERMS
	/* Fast-string variant: the byte replicated into a word, len / 8 words, len % 8 bytes. */
	movq	%rdi, %r9
	movq	%rdx, %rcx
	andl	$7, %edx
	shrq	$3, %rcx
	movzbl	%sil, %esi
	movabsq	$0x0101010101010101, %rax
	imulq	%rsi, %rax
	rep stosq
	movl	%edx, %ecx
	rep stosb
	movq	%r9, %rax
	ret
	.size memset, . - memset
	.size __memset, . - __memset

	.globl memset_erms
	.type memset_erms, @function
	.p2align 4
memset_erms:
	movq	%rdi, %r9
	movb	%sil, %al
	movq	%rdx, %rcx
	rep stosb
	movq	%r9, %rax
	ret
	.size memset_erms, . - memset_erms

/*
 * Generic fill: align the destination with one unaligned word store, then 64-byte blocks,
 * words and bytes.
 */
	.globl memset_orig
	.type memset_orig, @function
	.p2align 4
memset_orig:
	movq	%rdi, %r10
	movzbl	%sil, %ecx
	movabsq	$0x0101010101010101, %rax
	imulq	%rcx, %rax
	movl	%edi, %r9d
	andl	$7, %r9d
	jnz	.Lunaligned
.Laligned:
	movq	%rdx, %rcx
	shrq	$6, %rcx
	jz	.Lwords
.Lloop_64:
	decq	%rcx
	movq	%rax, 0*8(%rdi)
	movq	%rax, 1*8(%rdi)
	movq	%rax, 2*8(%rdi)
	movq	%rax, 3*8(%rdi)
	movq	%rax, 4*8(%rdi)
	movq	%rax, 5*8(%rdi)
	movq	%rax, 6*8(%rdi)
	movq	%rax, 7*8(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop_64
.Lwords:
	movl	%edx, %ecx
	andl	$(63 & ~7), %ecx
	jz	.Lbytes
	shrl	$3, %ecx
.Lloop_8:
	decl	%ecx
	movq	%rax, (%rdi)
	leaq	8(%rdi), %rdi
	jnz	.Lloop_8
.Lbytes:
	andl	$7, %edx
	jz	.Ldone
.Lloop_1:
	decl	%edx
	movb	%al, (%rdi)
	leaq	1(%rdi), %rdi
	jnz	.Lloop_1
.Ldone:
	movq	%r10, %rax
	ret

.Lunaligned:
	cmpq	$7, %rdx
	jbe	.Lbytes
	movq	%rax, (%rdi)
	movl	$8, %r8d
	subq	%r9, %r8
	addq	%r8, %rdi
	subq	%r8, %rdx
	jmp	.Laligned
	.size memset_orig, . - memset_orig

	.section .note.GNU-stack, "", @progbits
