/* Link layout of the kernel image: linked at 0xffffffff81000000, loaded at physical 16 MiB. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

LOAD_OFFSET = 0xffffffff80000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	bss PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(0);
}

SECTIONS
{
	. = 0xffffffff81000000;
	phys_startup_64 = startup_64 - LOAD_OFFSET;

	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		_text = .;
		_stext = .;
		KEEP(*(.head.text))
		*(.text.hot .text.hot.*)
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		*(.text .text.*)
		*(.fixup)
		*(.gnu.warning)
		_etext = .;
	} :text

	. = ALIGN(16);
	.notes : AT(ADDR(.notes) - LOAD_OFFSET) {
		__start_notes = .;
		KEEP(*(.note.Xen))
		__stop_notes = .;
	} :text :note

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(8);
		__ktest_suites_start = .;
		KEEP(*(.ktest_suites))
		__ktest_suites_end = .;
		__end_rodata = .;
	} :text

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		*(.data..page_aligned)
		/* Not .data..percpu*: those input sections make the per-CPU template. */
		*(.data .data.[0-9a-zA-Z_]*)
		/* Writable: a once-only WARN records in its entry that it has fired. */
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	} :data

	/* Debug-message descriptors, switched at run time. */
	. = ALIGN(8);
	__dyndbg : AT(ADDR(__dyndbg) - LOAD_OFFSET) {
		__start___dyndbg = .;
		KEEP(*(__dyndbg))
		__stop___dyndbg = .;
		_edata = .;
	} :data

	/*
	 * The per-CPU template. CPU 0 runs on this copy until the per-CPU first chunk exists, so
	 * it stays outside the boot-only range that is freed before the first program runs.
	 */
	. = ALIGN(4096);
	.data..percpu : AT(ADDR(.data..percpu) - LOAD_OFFSET) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..first)
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		*(.data..percpu..read_mostly)
		*(.data..percpu)
		*(.data..percpu..shared_aligned)
		. = ALIGN(64);
		__per_cpu_end = .;
	} :data
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	} :init

	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(8);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init)) KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.initcallcon.init))
		__con_initcall_end = .;
		. = ALIGN(8);
		__init_array_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__init_array_end = .;
	} :init

	. = ALIGN(4096);
	__init_end = .;

	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	} :bss

	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 64 * 1024;
		*(.brk_reservation)
		__brk_limit = .;
	} :bss
	. = ALIGN(2 * 1024 * 1024);
	_end = .;

	/DISCARD/ : {
		*(.discard) *(.discard.*)
		*(.eh_frame) *(.eh_frame_hdr)
		*(.note.GNU-stack) *(.note.gnu.property) *(.comment)
		*(.fini_array .fini_array.* .dtors .dtors.*)
	}
}

ASSERT(__init_array_end == __init_array_start, "global constructors are not allowed in the kernel");
ASSERT(_end - _text <= 512 * 1024 * 1024, "kernel image too large");
