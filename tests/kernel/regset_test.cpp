/*
 * The register-name table used by probe arguments and the shapes of the two register-set
 * views that tracers and core dumps walk.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/regset.h>
#include <uapi/quarn/elf.h>

static void register_names(struct ktest *t)
{
	static const struct {
		const char *name;
		int offset;
	} regs[] = {
		{ "r15", 0 }, { "bp", 32 }, { "bx", 40 }, { "r11", 48 }, { "r8", 72 }, { "ax", 80 },
		{ "cx", 88 }, { "di", 112 }, { "orig_ax", 120 }, { "ip", 128 }, { "cs", 136 },
		{ "flags", 144 }, { "sp", 152 }, { "ss", 160 },
	};
	for (const auto &r : regs) {
		KEXPECT_EQ(t, regs_query_register_offset(r.name), r.offset);
		const char *name = regs_query_register_name((unsigned int)r.offset);
		KEXPECT_TRUE(t, name && !strcmp(name, r.name));
	}
	/* Unknown names and offsets that are no register's start. */
	static const char *const bad_names[] = { "", "eax", "rax", "fs_base", "AX", "ax " };
	for (const char *n : bad_names)
		KEXPECT_EQ(t, regs_query_register_offset(n), -EINVAL);
	KEXPECT_TRUE(t, regs_query_register_name(4) == nullptr);
	KEXPECT_TRUE(t, regs_query_register_name(168) == nullptr);
}

/* Each view's sets: note type, count and element size, the 32-bit TLS slots at entry 12. */
static void views(struct ktest *t)
{
	struct want {
		unsigned int type, n, size;
	};
	static const want v64[] = { { NT_PRSTATUS, 27, 8 }, { NT_PRFPREG, 64, 8 }, { NT_386_IOPERM, 1024, 8 } };
	static const want v32[] = { { NT_PRSTATUS, 17, 4 }, { NT_PRFPREG, 27, 4 }, { NT_PRXFPREG, 128, 4 },
				    { NT_386_TLS, 3, 16 }, { NT_386_IOPERM, 2048, 4 } };
	struct {
		const struct user_regset_view *view;
		const want *sets;
		unsigned int nsets;
		u16 machine;
	} views[] = {
		{ &user_x86_64_view, v64, ARRAY_SIZE(v64), EM_X86_64 },
		{ &user_x86_32_view, v32, ARRAY_SIZE(v32), EM_386 },
	};
	for (const auto &v : views) {
		KEXPECT_EQ(t, v.view->e_machine, v.machine);
		KEXPECT_EQ(t, v.view->regsets[0].core_note_type, (unsigned int)NT_PRSTATUS);
		for (unsigned int i = 0; i < v.nsets; i++) {
			const struct user_regset *found = nullptr;
			for (unsigned int k = 0; k < v.view->n; k++)
				if (v.view->regsets[k].core_note_type == v.sets[i].type)
					found = &v.view->regsets[k];
			KEXPECT_TRUE(t, found != nullptr);
			if (!found)
				continue;
			KEXPECT_EQ(t, found->n, v.sets[i].n);
			KEXPECT_EQ(t, found->size, v.sets[i].size);
			KEXPECT_TRUE(t, found->get != nullptr);
			if (v.sets[i].type == NT_386_TLS)
				KEXPECT_EQ(t, found->bias, 12u);
		}
	}
}

KTEST_SUITE(regset, KTEST_CASE(register_names), KTEST_CASE(views));
