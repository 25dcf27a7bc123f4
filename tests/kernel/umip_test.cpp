/*
 * UMIP emulation: the general-protection path hands SGDT/SIDT/SMSW back with fixed values and
 * steps over them; SLDT, STR, register forms of SGDT/SIDT and undecodable bytes are refused.
 * Kernel buffers stand in for the user's code and data.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/vmalloc.h>
#include <asm/umip.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include "ktest_uaccess.h"

static unsigned char umip_code[16];
static unsigned char umip_data[16];

static void umip_frame(struct pt_regs *regs, const unsigned char *code, unsigned int len,
		       unsigned long dest)
{
	memset(regs, 0, sizeof(*regs));
	memset(umip_code, 0x90, sizeof(umip_code));
	memcpy(umip_code, code, len);
	memset(umip_data, 0xcc, sizeof(umip_data));
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->ip = (unsigned long)umip_code;
	regs->ax = dest;
	regs->sp = 0x7ffff000;
}

static void umip_emulated_stores(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned char code[3];
		unsigned int size;
		unsigned char expect[10];
	} cases[] = {
		{ "sgdt [rax]", { 0x0f, 0x01, 0x00 }, 10, { 0, 0, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff } },
		{ "sidt [rax]", { 0x0f, 0x01, 0x08 }, 10, { 0, 0, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
		{ "smsw [rax]", { 0x0f, 0x01, 0x20 }, 2, { 0x33, 0x00 } },
	};
	ktest_kernel_ds ds;
	for (const auto &c : cases) {
		struct pt_regs regs;
		umip_frame(&regs, c.code, 3, (unsigned long)umip_data);
		KEXPECT_TRUE(t, fixup_umip_exception(&regs));
		KEXPECT_EQ(t, regs.ip, (unsigned long)umip_code + 3);
		KEXPECT_MEMEQ(t, umip_data, c.expect, c.size);
		KEXPECT_EQ(t, umip_data[c.size], 0xcc); /* nothing written past the result */
	}
}

static void umip_smsw_to_register(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct pt_regs regs;
	static const unsigned char smsw_eax[] = { 0x0f, 0x01, 0xe0 };
	umip_frame(&regs, smsw_eax, sizeof(smsw_eax), 0);
	KEXPECT_TRUE(t, fixup_umip_exception(&regs));
	KEXPECT_EQ(t, regs.ax & 0xffffffffUL, 0x80050033UL);
	KEXPECT_EQ(t, regs.ip, (unsigned long)umip_code + 3);
}

static void umip_refused(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned char code[3];
	} cases[] = {
		{ "sldt [rax]", { 0x0f, 0x00, 0x00 } },
		{ "str [rax]", { 0x0f, 0x00, 0x08 } },
		{ "sgdt eax", { 0x0f, 0x01, 0xc0 } },
		{ "lgdt [rax]", { 0x0f, 0x01, 0x10 } },
		{ "not 0f", { 0x90, 0x90, 0x90 } },
	};
	ktest_kernel_ds ds;
	for (const auto &c : cases) {
		struct pt_regs regs;
		umip_frame(&regs, c.code, 3, (unsigned long)umip_data);
		KEXPECT_FALSE(t, fixup_umip_exception(&regs));
		KEXPECT_EQ(t, regs.ip, (unsigned long)umip_code);
		KEXPECT_EQ(t, umip_data[0], 0xcc);
	}
	KEXPECT_FALSE(t, fixup_umip_exception(nullptr));
}

static void umip_truncated_and_faulting(struct ktest *t)
{
	ktest_kernel_ds ds;
	/* An instruction running into the guard page after a vmalloc area is not emulated. */
	unsigned char *page = (unsigned char *)vmalloc(4096);
	KASSERT_TRUE(t, page != nullptr);
	page[4094] = 0x0f;
	page[4095] = 0x01;
	struct pt_regs regs;
	umip_frame(&regs, (const unsigned char *)"\x90", 1, (unsigned long)umip_data);
	regs.ip = (unsigned long)page + 4094;
	KEXPECT_FALSE(t, fixup_umip_exception(&regs));
	KEXPECT_EQ(t, regs.ip, (unsigned long)page + 4094);

	/* A store into the guard page becomes the page fault the task would have taken. */
	static const unsigned char sgdt_rax[] = { 0x0f, 0x01, 0x00 };
	umip_frame(&regs, sgdt_rax, sizeof(sgdt_rax), (unsigned long)page + 4096);
	KEXPECT_TRUE(t, fixup_umip_exception(&regs));
	KEXPECT_EQ(t, regs.ip, (unsigned long)umip_code);
	KEXPECT_EQ(t, current->thread.cr2, (unsigned long)page + 4096);
	KEXPECT_EQ(t, current->thread.error_code, 6UL);
	KEXPECT_EQ(t, current->thread.trap_nr, 14UL);
	vfree(page);
}

KTEST_SUITE(umip, KTEST_CASE(umip_emulated_stores), KTEST_CASE(umip_smsw_to_register), KTEST_CASE(umip_refused),
	    KTEST_CASE(umip_truncated_and_faulting));
