/*
 * The vDSO's layout: one read+execute PT_LOAD holding the headers, the dynamic symbol tables
 * and the code, with the data pages ("vvar": the time page, the paravirtual clock page and
 * the Hyper-V page) right below the image, at negative offsets from its start.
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
	QUARN_2.6 {
	global:
		clock_gettime;
		__vdso_clock_gettime;
		gettimeofday;
		__vdso_gettimeofday;
		getcpu;
		__vdso_getcpu;
		time;
		__vdso_time;
		clock_getres;
		__vdso_clock_getres;
	local: *;
	};
}
