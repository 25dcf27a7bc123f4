/*
 * Bulk copies between kernel and user memory: RDI destination, RSI source, EDX length; EAX
 * returns the bytes not copied. No range check here (the callers make it). Every load and
 * store that may fault has an exception-table entry; the fix-up computes what is left from
 * the start of the faulting unit and retries byte by byte, so the result is exact.
 */
#include <asm/asm.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include <asm/smap.h>

	.text

/* Copy single bytes until the destination is 8-aligned (only called with len >= 8). */
.macro ALIGN_DESTINATION
	movl	%edi, %ecx
	andl	$7, %ecx
	jz	102f
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
100:	movb	(%rsi), %al
101:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	100b
	jmp	102f
103:	addl	%ecx, %edx		/* the alignment bytes left, then the rest */
	jmp	.Lcopy_user_handle_tail
	_ASM_EXTABLE_UA(100b, 103b)
	_ASM_EXTABLE_UA(101b, 103b)
102:
.endm

	.globl copy_user_generic_unrolled
	.type copy_user_generic_unrolled, @function
	.p2align 4
copy_user_generic_unrolled:
	ASM_STAC
	cmpl	$8, %edx
	jb	.Lbytes_only
	ALIGN_DESTINATION
	movl	%edx, %ecx
	andl	$63, %edx
	shrl	$6, %ecx
	jz	.L_copy_short_string
	/* 64-byte blocks; the pointers move only once a whole block is done. */
1:	movq	(%rsi), %r8
2:	movq	1*8(%rsi), %r9
3:	movq	2*8(%rsi), %r10
4:	movq	3*8(%rsi), %r11
5:	movq	%r8, (%rdi)
6:	movq	%r9, 1*8(%rdi)
7:	movq	%r10, 2*8(%rdi)
8:	movq	%r11, 3*8(%rdi)
9:	movq	4*8(%rsi), %r8
10:	movq	5*8(%rsi), %r9
11:	movq	6*8(%rsi), %r10
12:	movq	7*8(%rsi), %r11
13:	movq	%r8, 4*8(%rdi)
14:	movq	%r9, 5*8(%rdi)
15:	movq	%r10, 6*8(%rdi)
16:	movq	%r11, 7*8(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decl	%ecx
	jnz	1b

/* Second entry: whole words, then bytes (no alignment step). EDX = bytes left. */
.L_copy_short_string:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	20f
18:	movq	(%rsi), %r8
19:	movq	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	18b
20:	andl	%edx, %edx
	jz	23f
.Lbytes_only:
	movl	%edx, %ecx
	testl	%ecx, %ecx
	jz	23f
21:	movb	(%rsi), %al
22:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	21b
23:	xorl	%eax, %eax
	ASM_CLAC
	ret

30:	shll	$6, %ecx		/* blocks left (this one included) * 64, plus the rest */
	addl	%ecx, %edx
	jmp	.Lcopy_user_handle_tail
40:	leal	(%rdx, %rcx, 8), %edx	/* words left * 8, plus the rest */
	jmp	.Lcopy_user_handle_tail
50:	movl	%ecx, %edx		/* bytes left */
	jmp	.Lcopy_user_handle_tail

	_ASM_EXTABLE_UA(1b, 30b)
	_ASM_EXTABLE_UA(2b, 30b)
	_ASM_EXTABLE_UA(3b, 30b)
	_ASM_EXTABLE_UA(4b, 30b)
	_ASM_EXTABLE_UA(5b, 30b)
	_ASM_EXTABLE_UA(6b, 30b)
	_ASM_EXTABLE_UA(7b, 30b)
	_ASM_EXTABLE_UA(8b, 30b)
	_ASM_EXTABLE_UA(9b, 30b)
	_ASM_EXTABLE_UA(10b, 30b)
	_ASM_EXTABLE_UA(11b, 30b)
	_ASM_EXTABLE_UA(12b, 30b)
	_ASM_EXTABLE_UA(13b, 30b)
	_ASM_EXTABLE_UA(14b, 30b)
	_ASM_EXTABLE_UA(15b, 30b)
	_ASM_EXTABLE_UA(16b, 30b)
	_ASM_EXTABLE_UA(18b, 40b)
	_ASM_EXTABLE_UA(19b, 40b)
	_ASM_EXTABLE_UA(21b, 50b)
	_ASM_EXTABLE_UA(22b, 50b)
	.size copy_user_generic_unrolled, . - copy_user_generic_unrolled

/* Fast string moves: REP MOVSQ for the words, REP MOVSB for the rest. */
	.globl copy_user_generic_string
	.type copy_user_generic_string, @function
	.p2align 4
copy_user_generic_string:
	ASM_STAC
	cmpl	$8, %edx
	jb	2f
	ALIGN_DESTINATION
	movl	%edx, %ecx
	shrl	$3, %ecx
	andl	$7, %edx
1:	rep movsq
2:	movl	%edx, %ecx
3:	rep movsb
	xorl	%eax, %eax
	ASM_CLAC
	ret

11:	leal	(%rdx, %rcx, 8), %ecx	/* words the string move had not done, plus the rest */
12:	movl	%ecx, %edx
	jmp	.Lcopy_user_handle_tail

	_ASM_EXTABLE_UA(1b, 11b)
	_ASM_EXTABLE_UA(3b, 12b)
	.size copy_user_generic_string, . - copy_user_generic_string

/* Enhanced REP MOVSB: one string move; short copies take the word-and-byte path. */
	.globl copy_user_enhanced_fast_string
	.type copy_user_enhanced_fast_string, @function
	.p2align 4
copy_user_enhanced_fast_string:
	ASM_STAC
	cmpl	$64, %edx
	jb	.L_copy_short_string
	movl	%edx, %ecx
1:	rep movsb
	xorl	%eax, %eax
	ASM_CLAC
	ret

12:	movl	%ecx, %edx
	jmp	.Lcopy_user_handle_tail

	_ASM_EXTABLE_UA(1b, 12b)
	.size copy_user_enhanced_fast_string, . - copy_user_enhanced_fast_string

/*
 * The byte-retry tail: EDX bytes remain from RSI/RDI. Copy byte by byte until the first byte
 * that faults; what the string move did not do is the result. The window is closed here.
 */
	.p2align 4
.Lcopy_user_handle_tail:
	movl	%edx, %ecx
1:	rep movsb
2:	movl	%ecx, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, 2b)

	.section .note.GNU-stack, "", @progbits
