/*
 * Exec's pieces that need no address space: the argument-area limit, the ELF file-header and
 * program-header checks on crafted images, the "#!" line parser and core-name escaping.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/coredump.h>

static void exec_arg_limit_table(struct ktest *t)
{
	static const struct {
		unsigned long stack;
		unsigned long want;
	} rows[] = {
		{ 8UL << 20, 2UL << 20 },	/* the default stack: a quarter */
		{ 256UL << 10, 128UL << 10 },	/* a quarter would be 64 KiB: the floor wins */
		{ 512UL << 10, 128UL << 10 },
		{ 0, 128UL << 10 },
		{ 24UL << 20, 6UL << 20 },
		{ 64UL << 20, 6UL << 20 },	/* the ceiling */
		{ ~0UL, 6UL << 20 },		/* unlimited, computed without overflow */
	};
	for (auto &r : rows)
		if (bprm_arg_limit(r.stack) != r.want)
			ktest_fail(t, __FILE__, __LINE__, "limit for stack %#lx: %#lx, want %#lx",
				   r.stack, bprm_arg_limit(r.stack), r.want);
	KEXPECT_EQ(t, (unsigned long)MAX_ARG_STRLEN, 131072UL);
}

static void good_header(elfhdr *ex)
{
	memset(ex, 0, sizeof(*ex));
	memcpy(ex->e_ident, ELFMAG, SELFMAG);
	ex->e_ident[EI_CLASS] = ELFCLASS64;
	ex->e_ident[EI_DATA] = ELFDATA2LSB;
	ex->e_ident[EI_VERSION] = EV_CURRENT;
	ex->e_type = ET_EXEC;
	ex->e_machine = EM_X86_64;
	ex->e_version = EV_CURRENT;
	ex->e_phoff = sizeof(elfhdr);
	ex->e_ehsize = sizeof(elfhdr);
	ex->e_phentsize = sizeof(elf_phdr);
	ex->e_phnum = 2;
}

static void exec_elf_header_table(struct ktest *t)
{
	static const struct {
		const char *what;
		void (*spoil)(elfhdr *);
		int want;
	} rows[] = {
		{ "good executable", [](elfhdr *) {}, 0 },
		{ "position independent", [](elfhdr *e) { e->e_type = ET_DYN; }, 0 },
		{ "bad magic", [](elfhdr *e) { e->e_ident[1] = 'e'; }, -ENOEXEC },
		{ "truncated (zeroed) header", [](elfhdr *e) { memset(e, 0, sizeof(*e)); }, -ENOEXEC },
		{ "32-bit class", [](elfhdr *e) { e->e_ident[EI_CLASS] = ELFCLASS32; }, -ENOEXEC },
		{ "relocatable object", [](elfhdr *e) { e->e_type = ET_REL; }, -ENOEXEC },
		{ "core file", [](elfhdr *e) { e->e_type = ET_CORE; }, -ENOEXEC },
		{ "i386 machine", [](elfhdr *e) { e->e_machine = EM_386; }, -ENOEXEC },
	};
	for (auto &r : rows) {
		elfhdr ex;
		good_header(&ex);
		r.spoil(&ex);
		int got = elf_check_exec_header(&ex);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.what, got, r.want);
	}
}

static void exec_elf_phdr_table_size(struct ktest *t)
{
	static const struct {
		unsigned short phentsize, phnum;
		unsigned long want;
	} rows[] = {
		{ 56, 1, 56 },
		{ 56, 73, 73 * 56 },	/* the most that fit in 4096 bytes */
		{ 56, 74, 0 },
		{ 56, 0, 0 },
		{ 32, 2, 0 },		/* a 32-bit entry size */
		{ 64, 2, 0 },
		{ 56, 0xffff, 0 },	/* no overflow in the product */
	};
	for (auto &r : rows) {
		elfhdr ex;
		good_header(&ex);
		ex.e_phentsize = r.phentsize;
		ex.e_phnum = r.phnum;
		if (elf_phdrs_size(&ex) != r.want)
			ktest_fail(t, __FILE__, __LINE__, "phentsize %u phnum %u: %lu, want %lu",
				   r.phentsize, r.phnum, elf_phdrs_size(&ex), r.want);
	}
}

static void exec_total_mapping_size(struct ktest *t)
{
	elf_phdr ph[4];
	memset(ph, 0, sizeof(ph));
	ph[0].p_type = PT_INTERP;
	ph[0].p_vaddr = 0x100;
	ph[1].p_type = PT_LOAD;
	ph[1].p_vaddr = 0x1234;
	ph[1].p_memsz = 0x100;
	ph[2].p_type = PT_GNU_STACK;
	ph[3].p_type = PT_LOAD;
	ph[3].p_vaddr = 0x5000;
	ph[3].p_memsz = 0x2345;
	/* From the page of the first load segment to the end of the last, in table order. */
	KEXPECT_EQ(t, total_mapping_size(ph, 4), 0x7345UL - 0x1000UL);
	KEXPECT_EQ(t, total_mapping_size(ph, 1), 0UL);
}

static void exec_script_line_table(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *line;
		int want;
		const char *name, *arg;
	} rows[] = {
		{ "plain", "#!/bin/sh\nrest", 0, "/bin/sh", nullptr },
		{ "blanks before name", "#! \t/bin/sh\n", 0, "/bin/sh", nullptr },
		{ "argument", "#!/bin/busybox echo\n", 0, "/bin/busybox", "echo" },
		{ "two words stay one argument", "#!/bin/x  a b\n", 0, "/bin/x", "a b" },
		{ "trailing blanks dropped", "#!/bin/x arg \t \n", 0, "/bin/x", "arg" },
		{ "only blanks", "#!  \t \n", -ENOEXEC, nullptr, nullptr },
		{ "empty line", "#!\n", -ENOEXEC, nullptr, nullptr },
		{ "not a script", "\x7f" "ELF", -ENOEXEC, nullptr, nullptr },
		{ "short file without newline", "#!/bin/sh", 0, "/bin/sh", nullptr },
	};
	for (auto &r : rows) {
		char buf[BINPRM_BUF_SIZE];
		memset(buf, 0, sizeof(buf));
		memcpy(buf, r.line, strlen(r.line));
		char *name = nullptr, *arg = nullptr;
		int got = parse_script_line(buf, sizeof(buf), &name, &arg);
		if (got != r.want) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.what, got, r.want);
			continue;
		}
		if (got)
			continue;
		if (strcmp(name, r.name) || (!arg) != (!r.arg) || (arg && strcmp(arg, r.arg)))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" \"%s\"", r.what, name,
				   arg ? arg : "(none)");
	}
}

static void exec_script_line_fills_buffer(struct ktest *t)
{
	char buf[BINPRM_BUF_SIZE];
	char *name, *arg;

	/* An interpreter name running past the buffer may have been cut: refused. */
	buf[0] = '#';
	buf[1] = '!';
	memset(buf + 2, 'a', sizeof(buf) - 2);
	KEXPECT_EQ(t, parse_script_line(buf, sizeof(buf), &name, &arg), -ENOEXEC);

	/* A short name and a long argument: the argument is cut at byte 254. */
	memcpy(buf, "#!/bin/x ", 9);
	memset(buf + 9, 'b', sizeof(buf) - 9);
	KASSERT_TRUE(t, parse_script_line(buf, sizeof(buf), &name, &arg) == 0);
	KEXPECT_STREQ(t, name, "/bin/x");
	KASSERT_TRUE(t, arg != nullptr);
	KEXPECT_EQ(t, strlen(arg), (size_t)(254 - 9 + 1));
	KEXPECT_EQ(t, buf[255], '\0');

	/* A separator as the very last byte still proves the name whole. */
	buf[0] = '#';
	buf[1] = '!';
	memset(buf + 2, 'c', sizeof(buf) - 2);
	buf[255] = ' ';
	KASSERT_TRUE(t, parse_script_line(buf, sizeof(buf), &name, &arg) == 0);
	KEXPECT_EQ(t, strlen(name), (size_t)253);
	KEXPECT_TRUE(t, arg == nullptr);
}

static void exec_corename_escape_table(struct ktest *t)
{
	static const struct {
		const char *in, *want;
	} rows[] = {
		{ "..", "!." }, { ".", "!" }, { "", "!" }, { "a/b/c", "a!b!c" }, { "x..y", "x..y" },
		{ "...", "..." }, { "/", "!" },
	};
	for (auto &r : rows) {
		struct core_name cn = {};
		KASSERT_TRUE(t, expand_corename(&cn, 8) == 0);
		cn.corename[0] = '\0';
		KASSERT_TRUE(t, cn_printf(&cn, "%s", "core.") == 0);
		KASSERT_TRUE(t, cn_esc_printf(&cn, "%s", r.in) == 0);
		if (strcmp(cn.corename + 5, r.want))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" gave \"%s\", want \"%s\"", r.in,
				   cn.corename + 5, r.want);
		KEXPECT_EQ(t, cn.used, (int)strlen(cn.corename));
		kfree(cn.corename);
	}
}

static void exec_corename_grows(struct ktest *t)
{
	struct core_name cn = {};
	unsigned int before = core_name_size;
	KASSERT_TRUE(t, expand_corename(&cn, 16) == 0);
	cn.corename[0] = '\0';
	char long_text[300];
	memset(long_text, 'x', sizeof(long_text) - 1);
	long_text[sizeof(long_text) - 1] = '\0';
	KASSERT_TRUE(t, cn_printf(&cn, "%s-%d", long_text, 7) == 0);
	KEXPECT_EQ(t, cn.used, 301);
	KEXPECT_STREQ(t, cn.corename + 299, "-7");
	KEXPECT_GE(t, cn.size, 302);
	KEXPECT_GE(t, core_name_size, before);
	kfree(cn.corename);
}

KTEST_SUITE(exec_core,
	    KTEST_CASE(exec_arg_limit_table),
	    KTEST_CASE(exec_script_line_table),
	    KTEST_CASE(exec_script_line_fills_buffer),
	    KTEST_CASE(exec_corename_escape_table),
	    KTEST_CASE(exec_corename_grows));

KTEST_SUITE(exec_elf,
	    KTEST_CASE(exec_elf_header_table),
	    KTEST_CASE(exec_elf_phdr_table_size),
	    KTEST_CASE(exec_total_mapping_size));
