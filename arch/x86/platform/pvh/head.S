/*
 * PVH entry: the hypervisor (or QEMU's PVH loader) enters here in 32-bit protected mode with
 * paging off and EBX holding the physical address of the start information. We switch to
 * long mode on the static init_top_pgt, convert the start information into a boot-parameter
 * page and join the native 64-bit entry.
 */
#include <asm/page_types.h>

#define _pa(x)      ((x) - __START_KERNEL_map)
#define PVH_GDT_ENTRY_CS 1
#define PVH_GDT_ENTRY_DS 2
#define PVH_CS_SEL  (PVH_GDT_ENTRY_CS * 8)
#define PVH_DS_SEL  (PVH_GDT_ENTRY_DS * 8)
#define MSR_EFER    0xc0000080
#define MSR_GS_BASE 0xc0000101
#define COM1        0x3f8

	.section .head.text, "ax"
	.code32
	.globl pvh_start_xen
	.type pvh_start_xen, @function
pvh_start_xen:
	cld
	lgdt	(_pa(gdt))
	movl	$PVH_DS_SEL, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss

	/* Keep a copy of the start information: the hypervisor's page may be reused. */
	movl	%ebx, %esi
	movl	_pa(pvh_start_info_sz), %ecx
	shrl	$2, %ecx
	movl	$_pa(pvh_start_info), %edi
	rep movsl

	movl	$_pa(early_stack_end), %esp

	/* Long mode needs CPUID leaf 0x80000001 bit 29; report on COM1 and stop without it. */
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lno_longmode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lno_longmode

	movl	%cr4, %eax
	orl	$0x20, %eax			/* PAE */
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$8, %eax			/* long-mode enable */
	wrmsr
	movl	$_pa(init_top_pgt), %eax
	movl	%eax, %cr3
	movl	$0x80000001, %eax		/* paging and protection */
	movl	%eax, %cr0
	ljmp	$PVH_CS_SEL, $_pa(1f)

.Lno_longmode:
	movl	$_pa(.Lmsg_no_longmode), %esi
2:	movb	(%esi), %al
	testb	%al, %al
	jz	3f
	movw	$COM1, %dx
	outb	%al, %dx
	incl	%esi
	jmp	2b
3:	cli
	hlt
	jmp	3b

	.code64
1:
	movl	$MSR_GS_BASE, %ecx
	movl	$_pa(canary), %eax
	xorl	%edx, %edx
	wrmsr

	call	xen_prepare_pvh

	movq	$_pa(pvh_bootparams), %rsi
	movq	$_pa(startup_64), %rax
	jmp	*%rax
	.size pvh_start_xen, . - pvh_start_xen

	.section .rodata
.Lmsg_no_longmode:
	.asciz	"PVH: this CPU has no long mode; halting.\r\n"

	.data
	.balign 8
gdt:
	.word	gdt_end - gdt_start - 1
	.long	_pa(gdt_start)
	.word	0
gdt_start:
	.quad	0x0000000000000000		/* null */
	.quad	0x00af9b000000ffff		/* 0x08: 64-bit code */
	.quad	0x00cf93000000ffff		/* 0x10: flat 4 GiB data */
	.quad	0x0040930000000018		/* 0x18: canary data segment */
gdt_end:

	.balign 64
canary:
	.fill	48, 1, 0

	.balign 16
early_stack:
	.fill	16384, 1, 0
early_stack_end:
