/*
 * The real-mode blob: the code a secondary CPU runs after its start-up IPI, copied below 1 MiB
 * at boot and relocated there. It goes from 16-bit real mode through 32-bit protected mode to
 * long mode on its own page table and continues at the kernel's 64-bit secondary entry.
 *
 * Layout (offsets from the start): the header at 0, the code at 0x1000 (trampoline_start, on a
 * page boundary because the start-up IPI names a page), the trampoline header at 0x2000 with a
 * small stack above it, and the trampoline page table at 0x3000. Everything below the
 * header page at 0x2000 is read-only once relocated.
 *
 * After the blob, real_mode_relocs: a count of 16-bit segment fields and their offsets, then a
 * count of 32-bit address fields and their offsets; relocation stores the area's segment into
 * the first kind and adds the area's physical address to the second.
 */

#define X86_CR0_PE	0x00000001
#define X86_CR4_PAE	0x00000020
#define X86_CR4_PCIDE	0x00020000
#define MSR_EFER	0xc0000080
#define EFER_LME	8
#define MSR_AMD64_SYSCFG 0xc0010010
#define SYSCFG_MEM_ENCRYPT 23
#define TR_CS64		0x10
#define TR_DS		0x18
#define TR_CS32		0x20

	/* Record the blob offset of a 32-bit field that must hold a physical address. */
	.macro RELOC32 lbl
	.pushsection .rodata.realmode_relocs, "a"
	.subsection 1
	.long	\lbl - real_mode_blob
	.popsection
	.endm

	.section .rodata.realmode, "a"
	.balign 4096
	.globl real_mode_blob
real_mode_blob:
/* ---- the real-mode header ---- */
1:	.long	tr_text_start - real_mode_blob		/* text_start */
	RELOC32	1b
1:	.long	tr_ro_end - real_mode_blob		/* ro_end */
	RELOC32	1b
1:	.long	trampoline_start - real_mode_blob	/* trampoline_start */
	RELOC32	1b
1:	.long	trampoline_header - real_mode_blob	/* trampoline_header */
	RELOC32	1b
1:	.long	trampoline_pgd - real_mode_blob		/* trampoline_pgd */
	RELOC32	1b
	.long	0					/* wakeup_start: no S3 resume code */
	.long	0					/* wakeup_header */
	.long	0					/* machine_real_restart_asm: none */
	.long	0					/* machine_real_restart_seg */

/* ---- code: 16-bit entry ---- */
	.balign 4096
tr_text_start:
	.code16
trampoline_start:
	cli
	wbinvd
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	/* EBX: physical address of trampoline_start, the base of everything below. */
	xorl	%ebx, %ebx
	movw	%ax, %bx
	shll	$4, %ebx

	lidtl	%ds:(tr_idt - trampoline_start)
	lgdtl	%ds:(tr_gdt_desc - trampoline_start)

	movl	$X86_CR0_PE, %eax
	movl	%eax, %cr0
	/* ljmpl $TR_CS32, $startup_32 */
	.byte	0x66, 0xea
1:	.long	tr_startup_32 - real_mode_blob
	RELOC32	1b
	.word	TR_CS32

/* ---- 32-bit protected mode ---- */
	.code32
	.balign 4
tr_startup_32:
	movl	$TR_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* Memory encryption: the CPU must have it on before it reads encrypted memory. */
	testl	$1, (th_flags - trampoline_start)(%ebx)
	jz	1f
	movl	$MSR_AMD64_SYSCFG, %ecx
	rdmsr
	btsl	$SYSCFG_MEM_ENCRYPT, %eax
	jc	1f
	wrmsr
1:
	/* PCID can be turned on only in long mode: cpu_init sets it again. */
	movl	(th_cr4 - trampoline_start)(%ebx), %eax
	orl	$X86_CR4_PAE, %eax
	andl	$~X86_CR4_PCIDE, %eax
	movl	%eax, %cr4

	leal	(trampoline_pgd - trampoline_start)(%ebx), %eax
	movl	%eax, %cr3

	movl	(th_efer - trampoline_start)(%ebx), %eax
	movl	(th_efer + 4 - trampoline_start)(%ebx), %edx
	btsl	$EFER_LME, %eax
	movl	$MSR_EFER, %ecx
	wrmsr

	/* Paging, write protection, protection. */
	movl	$0x80010001, %eax
	movl	%eax, %cr0

	/* ljmp $TR_CS64, $startup_64 */
	.byte	0xea
1:	.long	tr_startup_64 - real_mode_blob
	RELOC32	1b
	.word	TR_CS64

/* ---- 64-bit: on to the kernel ---- */
	.code64
	.balign 4
tr_startup_64:
	movl	%ebx, %ebx
	leaq	(tr_stack_end - trampoline_start)(%rbx), %rsp
	movq	(th_start - trampoline_start)(%rbx), %rax
	jmpq	*%rax

/* ---- constant data ---- */
	.balign 16
tr_gdt:
	.quad	0
	.quad	0
	.quad	0x00af9b000000ffff	/* TR_CS64: 64-bit code */
	.quad	0x00cf93000000ffff	/* TR_DS: flat data */
	.quad	0x00cf9b000000ffff	/* TR_CS32: flat 32-bit code */
tr_gdt_end:
	.balign 4
	.word	0
tr_gdt_desc:
	.word	tr_gdt_end - tr_gdt - 1
1:	.long	tr_gdt - real_mode_blob
	RELOC32	1b
	.balign 4
	.word	0
tr_idt:
	.word	0
	.long	0
tr_ro_end:

/* ---- the trampoline header (written at boot) and the stack ---- */
	.balign 4096
trampoline_header:
th_start:	.quad	0
th_efer:	.quad	0
th_cr4:		.long	0
th_flags:	.long	0

/* ---- the trampoline page table ---- */
	.balign 4096
tr_stack_end:
trampoline_pgd:
	.fill	512, 8, 0
	.globl real_mode_blob_end
real_mode_blob_end:

/* ---- the relocation list ---- */
	.section .rodata.realmode_relocs, "a"
	.subsection 0
	.balign 4
	.globl real_mode_relocs
real_mode_relocs:
	.long	0
	.long	(tr_relocs32_end - tr_relocs32_start) / 4
tr_relocs32_start:
	.subsection 2
tr_relocs32_end:
