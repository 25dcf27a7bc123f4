/*
 * The 64-bit entry of the boot CPU and of every other CPU, the early exception stubs and the
 * early page tables. Runs at the physical load address until the common tail jumps to the
 * link address; data is therefore addressed RIP-relative until then.
 */
#include <asm/page_types.h>

#define __KERNEL_CS 0x10
#define __KERNEL_DS 0x18
#define MSR_EFER    0xc0000080
#define MSR_GS_BASE 0xc0000101
#define PTE_TABLE   0x63
#define PTE_KTABLE  0x67
#define PMD_LARGE   0xe3
#define PMD_LARGE_G 0x1e3
/* Vectors for which the processor pushes an error code: 8, 10-14, 17. */
#define EXC_ERRORCODE_MASK 0x27d00

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	/* RSI: physical address of the boot-parameter page. */
	leaq	(init_thread_union + THREAD_SIZE - PTREGS_SIZE)(%rip), %rsp
	pushq	%rsi
	call	verify_cpu
	popq	%rsi

	leaq	_text(%rip), %rdi
	pushq	%rsi
	call	__startup_64
	popq	%rsi
	/* Add the physical address of early_top_pgt (link-time physical; phys_base follows). */
	addq	$(early_top_pgt - __START_KERNEL_map), %rax
	jmp	1f
	.size startup_64, . - startup_64

	.globl secondary_startup_64
	.type secondary_startup_64, @function
secondary_startup_64:
	call	verify_cpu
	pushq	%rsi
	call	__startup_secondary_64
	popq	%rsi
	addq	$(init_top_pgt - __START_KERNEL_map), %rax
1:
	/* PAE and global pages only. */
	movl	$0xa0, %ecx
	movq	%rcx, %cr4
	addq	phys_base(%rip), %rax
	movq	%rax, %cr3

	/* Leave the identity map: continue at the link address. */
	movq	$1f, %rax
	jmp	*%rax
1:
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$0, %eax			/* system-call extensions */
	btl	$20, %edi			/* no-execute available? */
	jnc	1f
	btsl	$11, %eax
	btsq	$63, early_pmd_flags(%rip)
1:	wrmsr

	movl	$0x80050033, %eax
	movq	%rax, %cr0

	movq	initial_stack(%rip), %rsp
	pushq	$0
	popfq

	lgdt	early_gdt_descr(%rip)
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs

	movl	$MSR_GS_BASE, %ecx
	movl	initial_gs(%rip), %eax
	movl	initial_gs+4(%rip), %edx
	wrmsr

	movq	%rsi, %rdi
	movq	initial_code(%rip), %rax
	xorl	%ebp, %ebp
	pushq	$0				/* return address for the unwinder */
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq
	.size secondary_startup_64, . - secondary_startup_64

	.globl start_cpu0
start_cpu0:
	movq	initial_stack(%rip), %rsp
	movq	initial_code(%rip), %rax
	xorl	%ebp, %ebp
	pushq	$0
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

/* Early exception stubs: 32 stubs of exactly 9 bytes, padded with INT3. */
	.balign 16
	.globl early_idt_handler_array
early_idt_handler_array:
	i = 0
	.rept 32
	.if ((EXC_ERRORCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i * 9 - ., 1, 0xcc
	.endr

early_idt_handler_common:
	cld
	incl	early_recursion_flag(%rip)
	/* Stack: vector, error code, then the hardware frame. Build a pt_regs. */
	pushq	%rsi				/* pt_regs->si */
	movq	8(%rsp), %rsi			/* vector */
	movq	%rdi, 8(%rsp)			/* pt_regs->di */
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	cmpq	$14, %rsi
	jnz	10f
	movq	%cr2, %rdi
	movq	%rsi, %rbx			/* keep the vector across the call */
	call	early_make_pgtable
	movq	%rbx, %rsi
	testl	%eax, %eax
	jz	20f
10:
	movq	%rsp, %rdi
	call	early_fixup_exception
20:
	decl	early_recursion_flag(%rip)
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp			/* error code */
	iretq

/* ---------------------------------------------------------------------------------------- */
	.data
	.balign 8
	.globl initial_code, initial_gs, initial_stack, phys_base, early_pmd_flags
	.globl early_recursion_flag, next_early_pgt, early_gdt_descr
initial_code:	.quad	x86_64_start_kernel
/* Per-CPU accesses add the GS base to the variable's link address; CPU 0 starts at offset 0. */
initial_gs:	.quad	0
initial_stack:	.quad	init_thread_union + THREAD_SIZE - PTREGS_SIZE
phys_base:	.quad	0
early_pmd_flags: .quad	PMD_LARGE
early_recursion_flag: .long 0
next_early_pgt:	.long	0
early_gdt_descr:
	.word	16 * 8 - 1
	.quad	gdt_page
	.balign 8

	.section .data..page_aligned, "aw"
	.balign 4096
	.globl early_top_pgt
early_top_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + PTE_KTABLE

	/*
	 * The permanent top-level table. Statically it also serves the PVH entry: the first GiB
	 * identity-mapped (entry 0) and direct-mapped (entry 273), the kernel image at entry 511.
	 * The 64-bit entry clears it and rebuilds it.
	 */
	.balign 4096
	.globl init_top_pgt
init_top_pgt:
	.quad	level3_ident_pgt - __START_KERNEL_map + PTE_TABLE
	.fill	272, 8, 0
	.quad	level3_ident_pgt - __START_KERNEL_map + PTE_TABLE
	.fill	237, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + PTE_KTABLE

	.balign 4096
level3_ident_pgt:
	.quad	level2_ident_pgt - __START_KERNEL_map + PTE_TABLE
	.fill	511, 8, 0

	.balign 4096
level2_ident_pgt:
	i = 0
	.rept 512
	.quad	(i << 21) + PMD_LARGE
	i = i + 1
	.endr

	.balign 4096
	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + PTE_TABLE
	.quad	level2_fixmap_pgt - __START_KERNEL_map + PTE_KTABLE

	.balign 4096
	.globl level2_kernel_pgt
level2_kernel_pgt:
	i = 0
	.rept 512
	.quad	(i << 21) + PMD_LARGE_G
	i = i + 1
	.endr

	.balign 4096
	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + PTE_KTABLE
	.quad	level1_fixmap_pgt + 4096 - __START_KERNEL_map + PTE_KTABLE
	.fill	4, 8, 0

	.balign 4096
	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill	1024, 8, 0

	.balign 4096
	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill	64 * 512, 8, 0

	/* The init task's stack: live before BSS is cleared. */
	.balign THREAD_SIZE
	.globl init_thread_union, __end_init_task
init_thread_union:
	.fill	THREAD_SIZE, 1, 0
__end_init_task:

	/*
	 * Each CPU's descriptor table is a per-CPU page: 16 entries, accessed bits preset (the
	 * table is later mapped read-only, where the CPU could not set them). CPU 0's offset is 0
	 * until the per-CPU areas exist, so early_gdt_descr names the template itself.
	 */
	.section .data..percpu..page_aligned, "aw"
	.balign 4096
	.globl gdt_page
gdt_page:
	.quad	0x0000000000000000	/* 0x00 null */
	.quad	0x00cf9b000000ffff	/* 0x08 kernel 32-bit code */
	.quad	0x00af9b000000ffff	/* 0x10 kernel 64-bit code */
	.quad	0x00cf93000000ffff	/* 0x18 kernel data */
	.quad	0x00cffb000000ffff	/* 0x23 user 32-bit code */
	.quad	0x00cff3000000ffff	/* 0x2b user data */
	.quad	0x00affb000000ffff	/* 0x33 user 64-bit code */
	.fill	9, 8, 0
	.fill	4096 - 16 * 8, 1, 0
