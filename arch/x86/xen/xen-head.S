/* The ELF notes that tell a Xen domain builder (and QEMU's PVH loader) how to enter the image. */
#include <asm/page_types.h>

#define ELFNOTE(type, body)                      \
	.pushsection .note.Xen, "a", @note;      \
	.balign 4;                               \
	.long 2f - 1f;                           \
	.long 4484f - 3f;                        \
	.long type;                              \
1:	.asciz "Xen";                            \
2:	.balign 4;                               \
3:	body;                                    \
4484:	.balign 4;                               \
	.popsection

	.section .text, "ax"
	.balign 4096
	.globl hypercall_page
hypercall_page:
	.fill	4096, 1, 0xcc

	.globl startup_xen
startup_xen:
	/* A PV domain is not supported by this image's PV start-up path; stop here. */
	cli
1:	hlt
	jmp	1b

ELFNOTE(6, .asciz "quarn")
ELFNOTE(7, .asciz "2.6")
ELFNOTE(5, .asciz "xen-3.0")
ELFNOTE(3, .quad __START_KERNEL_map)
ELFNOTE(4, .quad 0)
ELFNOTE(1, .quad startup_xen)
ELFNOTE(2, .quad hypercall_page)
ELFNOTE(10, .asciz "!writable_page_tables|pae_pgdir_above_4gb")
ELFNOTE(17, .long 0x8801)
ELFNOTE(9, .asciz "yes")
ELFNOTE(8, .asciz "generic")
ELFNOTE(13, .quad 1; .quad 1)
ELFNOTE(14, .long 1)
ELFNOTE(12, .quad 0xffff800000000000)
ELFNOTE(15, .quad 0x8000000000)
ELFNOTE(16, .long 1)
ELFNOTE(18, .long pvh_start_xen - __START_KERNEL_map)
