/*
 * The 32-bit vDSO's layout: as the 64-bit one's (one read+execute PT_LOAD, the data pages
 * right below the image), with the ia32 entry points.
 */
VVAR_PAGES = 3;
vvar_start = -VVAR_PAGES * 4096;
vvar_page_start = vvar_start;
pvclock_page = vvar_start + 4096;
hvclock_page = vvar_start + 2 * 4096;

SECTIONS
{
	. = SIZEOF_HEADERS;

	.hash		: { *(.hash) }			:text
	.gnu.hash	: { *(.gnu.hash) }
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }

	.note		: { *(.note.*) }		:text	:note

	.dynamic	: { *(.dynamic) }		:text	:dynamic

	.rodata		: { *(.rodata*) }		:text

	. = ALIGN(16);
	.text		: { *(.text*) }			:text	=0x90909090

	/DISCARD/ : {
		*(.data*) *(.bss*) *(.got*) *(.plt*) *(.eh_frame*) *(.comment*) *(.note.GNU-stack)
	}
}

PHDRS
{
	text		PT_LOAD		FLAGS(5) FILEHDR PHDRS;
	dynamic		PT_DYNAMIC	FLAGS(4);
	note		PT_NOTE		FLAGS(4);
}

VERSION
{
	LINUX_2.5 {
	global:
		__kernel_vsyscall;
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
	local: *;
	};
}
