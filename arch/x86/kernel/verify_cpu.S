/*
 * verify_cpu: check that the processor has what a 64-bit kernel needs. Returns 0 in EAX when
 * it has, 1 otherwise. Side effects: enables no-execute on Intel CPUs whose firmware hid it,
 * and SSE on AMD CPUs whose firmware disabled it.
 */
#define REQUIRED_EDX 0x07008161

	.section .head.text, "ax"
	.code64
	.globl verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfq
	pushq	%rbx
	pushq	%rdi
	pushq	$0
	popfq
	xorl	%edi, %edi			/* EDI: 1 when the vendor is AMD */

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_cpu_no_longmode

	cmpl	$0x68747541, %ebx		/* "AuthenticAMD" */
	jnz	.Lnot_amd
	cmpl	$0x69746e65, %edx
	jnz	.Lnot_amd
	cmpl	$0x444d4163, %ecx
	jnz	.Lnot_amd
	movl	$1, %edi
	jmp	.Lcheck_features
.Lnot_amd:
	cmpl	$0x756e6547, %ebx		/* "GenuineIntel" */
	jnz	.Lcheck_features
	cmpl	$0x49656e69, %edx
	jnz	.Lcheck_features
	cmpl	$0x6c65746e, %ecx
	jnz	.Lcheck_features
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	shrl	$8, %ebx
	andl	$0xf, %ebx			/* family */
	movl	%eax, %ecx
	shrl	$16, %ecx
	andl	$0xf0, %ecx
	orl	%ecx, %ebx			/* family | ext family << 4 */
	movl	%eax, %edx
	shrl	$4, %edx
	andl	$0xf, %edx			/* model */
	movl	%eax, %ecx
	shrl	$12, %ecx
	andl	$0xf0, %ecx
	orl	%ecx, %edx			/* model | ext model << 4 */
	cmpl	$6, %ebx
	ja	.Lclear_xd
	jb	.Lcheck_features
	cmpl	$0x0d, %edx
	jb	.Lcheck_features
.Lclear_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34: no-execute disable */
	jnc	.Lcheck_features
	wrmsr

.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_EDX, %edx
	xorl	$REQUIRED_EDX, %edx
	jnz	.Lverify_cpu_no_longmode

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_cpu_no_longmode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_cpu_no_longmode

.Lverify_cpu_sse_test:
	movl	$1, %eax
	cpuid
	andl	$0x06000000, %edx
	cmpl	$0x06000000, %edx
	je	.Lverify_cpu_sse_ok
	testl	%edi, %edi
	jz	.Lverify_cpu_no_longmode
	movl	$0xc0010015, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
	xorl	%edi, %edi
	jmp	.Lverify_cpu_sse_test

.Lverify_cpu_sse_ok:
	popq	%rdi
	popq	%rbx
	popfq
	xorl	%eax, %eax
	ret
.Lverify_cpu_no_longmode:
	popq	%rdi
	popq	%rbx
	popfq
	movl	$1, %eax
	ret
	.size verify_cpu, . - verify_cpu
