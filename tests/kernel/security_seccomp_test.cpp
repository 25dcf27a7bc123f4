/*
 * Secure computing filters: the classic-program check (malformed programs refused before they
 * are compiled), converted programs run on crafted seccomp_data, the precedence of actions over
 * a chain, the refusals of the attach path and the actions_logged names.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/seccomp.h>
#include <quarn/filter.h>
#include "ktest_uaccess.h"
#include "security_cred_fixture.h"
#include "../../kernel/seccomp_internal.h"

#define STMT(code, k) { (u16)(code), 0, 0, (u32)(k) }
#define JUMP(code, k, jt, jf) { (u16)(code), (u8)(jt), (u8)(jf), (u32)(k) }

static const u16 LD_ABS_W = BPF_LD | BPF_W | BPF_ABS;
static const u16 RET_K = BPF_RET | BPF_K;
static const u16 JEQ_K = BPF_JMP | BPF_JEQ | BPF_K;

static struct seccomp_filter *prepare(const struct sock_filter *insns, unsigned int len)
{
	return seccomp_prepare_filter_kern(insns, len);
}

static void malformed_filters_refused(struct ktest *t)
{
	static const struct sock_filter load62[] = { STMT(LD_ABS_W, 62), STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter load64[] = { STMT(LD_ABS_W, 64), STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter modulo[] = { STMT(BPF_ALU | BPF_MOD | BPF_K, 3),
						     STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter byte_load[] = { STMT(BPF_LD | BPF_B | BPF_ABS, 0),
							STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter ind_load[] = { STMT(BPF_LD | BPF_W | BPF_IND, 0),
						       STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter jump_out[] = { JUMP(JEQ_K, 0, 5, 0),
						       STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter no_return[] = { STMT(LD_ABS_W, 0), STMT(LD_ABS_W, 4) };
	static const struct sock_filter scratch16[] = { STMT(BPF_ST, 16), STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter div_zero[] = { STMT(BPF_ALU | BPF_DIV | BPF_K, 0),
						       STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct sock_filter ancillary[] = { STMT(LD_ABS_W, (u32)(SKF_AD_OFF + SKF_AD_CPU)),
							STMT(RET_K, SECCOMP_RET_ALLOW) };
	static const struct {
		const char *name;
		const struct sock_filter *insns;
		unsigned int len;
	} rows[] = {
		{ "unaligned load", load62, 2 },   { "load past the record", load64, 2 },
		{ "modulo", modulo, 2 },           { "byte load", byte_load, 2 },
		{ "indirect load", ind_load, 2 },  { "jump past the end", jump_out, 2 },
		{ "no final return", no_return, 2 }, { "scratch slot 16", scratch16, 2 },
		{ "division by constant zero", div_zero, 2 }, { "ancillary load", ancillary, 2 },
		{ "empty program", load62, 0 },
	};
	for (auto &r : rows) {
		struct seccomp_filter *f = prepare(r.insns, r.len);
		if (!IS_ERR(f)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: accepted", r.name);
			__put_seccomp_filter(f);
		} else if (PTR_ERR(f) != -EINVAL) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want -EINVAL", r.name, PTR_ERR(f));
		}
	}

	/* 4096 instructions are the limit. */
	auto *big = (struct sock_filter *)kcalloc(BPF_MAXINSNS + 1, sizeof(struct sock_filter), GFP_KERNEL);
	KASSERT_TRUE(t, big != nullptr);
	for (unsigned int i = 0; i <= BPF_MAXINSNS; i++)
		big[i] = STMT(RET_K, SECCOMP_RET_ALLOW);
	struct seccomp_filter *f = prepare(big, BPF_MAXINSNS + 1);
	KEXPECT_EQ(t, PTR_ERR_OR_ZERO(f), -EINVAL);
	f = prepare(big, BPF_MAXINSNS);
	KEXPECT_FALSE(t, IS_ERR(f));
	if (!IS_ERR(f))
		__put_seccomp_filter(f);
	kfree(big);
}

static u32 run_one(struct seccomp_filter *f, const struct seccomp_data *sd)
{
	struct seccomp_filter *match;
	return seccomp_run_filters_chain(f, sd, &match);
}

/* Converted programs read the record: number, architecture, arguments, and its length. */
static void filters_read_seccomp_data(struct ktest *t)
{
	/* errno 5 for call 39 on x86-64, allow the rest. */
	static const struct sock_filter by_nr[] = {
		STMT(LD_ABS_W, 4),
		JUMP(JEQ_K, AUDIT_ARCH_X86_64, 1, 0),
		STMT(RET_K, SECCOMP_RET_KILL_PROCESS),
		STMT(LD_ABS_W, 0),
		JUMP(JEQ_K, 39, 0, 1),
		STMT(RET_K, SECCOMP_RET_ERRNO | 5),
		STMT(RET_K, SECCOMP_RET_ALLOW),
	};
	/* The high half of the sixth argument (offset 60) as the errno data. */
	static const struct sock_filter arg5_high[] = {
		STMT(LD_ABS_W, 60),
		STMT(BPF_ALU | BPF_AND | BPF_K, 0xffff),
		STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_ERRNO),
		STMT(BPF_RET | BPF_A, 0),
	};
	/* The record's length, through the scratch memory and the index register. */
	static const struct sock_filter length[] = {
		STMT(BPF_LDX | BPF_W | BPF_LEN, 0),
		STMT(BPF_MISC | BPF_TXA, 0),
		STMT(BPF_ST, 3),
		STMT(BPF_LD | BPF_IMM, 0),
		STMT(BPF_LD | BPF_MEM, 3),
		STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_TRACE),
		STMT(BPF_RET | BPF_A, 0),
	};
	struct seccomp_filter *f1 = prepare(by_nr, ARRAY_SIZE(by_nr));
	struct seccomp_filter *f2 = prepare(arg5_high, ARRAY_SIZE(arg5_high));
	struct seccomp_filter *f3 = prepare(length, ARRAY_SIZE(length));
	KASSERT_TRUE(t, !IS_ERR(f1) && !IS_ERR(f2) && !IS_ERR(f3));

	struct seccomp_data sd = {};
	sd.arch = AUDIT_ARCH_X86_64;
	sd.nr = 39;
	KEXPECT_EQ(t, run_one(f1, &sd), SECCOMP_RET_ERRNO | 5);
	sd.nr = 1;
	KEXPECT_EQ(t, run_one(f1, &sd), SECCOMP_RET_ALLOW);
	sd.arch = AUDIT_ARCH_I386;
	KEXPECT_EQ(t, run_one(f1, &sd), SECCOMP_RET_KILL_PROCESS);

	sd.args[5] = 0x0000123400000000ULL;
	KEXPECT_EQ(t, run_one(f2, &sd), SECCOMP_RET_ERRNO | 0x1234);
	KEXPECT_EQ(t, run_one(f3, &sd), SECCOMP_RET_TRACE | 64);

	__put_seccomp_filter(f1);
	__put_seccomp_filter(f2);
	__put_seccomp_filter(f3);
}

static struct seccomp_filter *returning(u32 value)
{
	const struct sock_filter prog[] = { STMT(RET_K, value) };
	return prepare(prog, 1);
}

/* Over a chain the smallest action (signed) wins; a tie keeps the newer filter's data. */
static void chain_precedence(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 older, newer, want;
		bool newer_matches;
	} rows[] = {
		{ "trap beats errno", SECCOMP_RET_ERRNO | 5, SECCOMP_RET_TRAP, SECCOMP_RET_TRAP, true },
		{ "errno beats allow", SECCOMP_RET_ERRNO | 5, SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | 5, false },
		{ "kill process beats all", SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_THREAD,
		  SECCOMP_RET_KILL_PROCESS, false },
		{ "kill thread beats trap", SECCOMP_RET_TRAP, SECCOMP_RET_KILL_THREAD,
		  SECCOMP_RET_KILL_THREAD, true },
		{ "tie keeps the newer", SECCOMP_RET_ERRNO | 1, SECCOMP_RET_ERRNO | 2, SECCOMP_RET_ERRNO | 2,
		  true },
		{ "user notification beats trace", SECCOMP_RET_TRACE, SECCOMP_RET_USER_NOTIF,
		  SECCOMP_RET_USER_NOTIF, true },
		{ "log beats allow", SECCOMP_RET_ALLOW, SECCOMP_RET_LOG, SECCOMP_RET_LOG, true },
	};
	struct seccomp_data sd = {};
	for (auto &r : rows) {
		struct seccomp_filter *older = returning(r.older), *newer = returning(r.newer);
		if (IS_ERR(older) || IS_ERR(newer)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: filters refused", r.name);
			continue;
		}
		newer->prev = older; /* the newer filter holds the older one's reference */
		struct seccomp_filter *match;
		u32 got = seccomp_run_filters_chain(newer, &sd, &match);
		if (got != r.want || match != (r.newer_matches ? newer : older))
			ktest_fail(t, __FILE__, __LINE__, "%s: %x, want %x", r.name, got, r.want);
		__put_seccomp_filter(newer);
	}
}

/* Refusals of the attach path leave the task unfiltered. */
static void attach_refusals(struct ktest *t)
{
	static const struct sock_filter bad[] = { STMT(BPF_LD | BPF_H | BPF_ABS, 0),
						  STMT(RET_K, SECCOMP_RET_ALLOW) };
	struct sock_fprog fprog;
	ktest_kernel_ds ds;
	struct cred admin;
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	cred_scope s(&admin);

	KEXPECT_EQ(t, prctl_set_seccomp(3, nullptr), -EINVAL);
	fprog.len = 2;
	fprog.filter = ktest_uptr((struct sock_filter *)bad);
	KEXPECT_EQ(t, prctl_set_seccomp(SECCOMP_MODE_FILTER, ktest_uptr((char *)&fprog)), -EINVAL);
	fprog.len = 0;
	KEXPECT_EQ(t, prctl_set_seccomp(SECCOMP_MODE_FILTER, ktest_uptr((char *)&fprog)), -EINVAL);
	KEXPECT_EQ(t, prctl_get_seccomp(), SECCOMP_MODE_DISABLED);
	KEXPECT_EQ(t, current->seccomp.filter, (struct seccomp_filter *)nullptr);
	KEXPECT_FALSE(t, test_bit(TIF_SECCOMP, &current->thread_info.flags));

	/* Without no_new_privs and CAP_SYS_ADMIN no filter may be attached at all. */
	static const struct sock_filter good[] = { STMT(RET_K, SECCOMP_RET_ALLOW) };
	struct cred user;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_scope s2(&user);
	fprog.len = 1;
	fprog.filter = ktest_uptr((struct sock_filter *)good);
	KEXPECT_EQ(t, prctl_set_seccomp(SECCOMP_MODE_FILTER, ktest_uptr((char *)&fprog)), -EACCES);
	KEXPECT_EQ(t, prctl_get_seccomp(), SECCOMP_MODE_DISABLED);
}

static void actions_logged_names(struct ktest *t)
{
	char names[64];
	u32 bits;

	KEXPECT_EQ(t, seccomp_names_from_actions_logged(names, sizeof(names), seccomp_actions_logged_value(), " "), 0);
	KEXPECT_STREQ(t, names, "kill_process kill_thread trap errno user_notif trace log");

	static const struct {
		const char *text;
		int rc;
		u32 bits;
	} rows[] = {
		{ "trap log", 0, 0x24 },
		{ "trap  log", 0, 0x04 }, /* stops at the first empty name */
		{ "", 0, 0 },
		{ "allow", -EINVAL, 0 },
		{ "trap bogus", -EINVAL, 0 },
		{ "kill_process errno user_notif", 0, 0x89 },
	};
	for (auto &r : rows) {
		char buf[64];
		strscpy(buf, r.text, sizeof(buf));
		int rc = seccomp_actions_logged_from_names(&bits, buf);
		if (rc != r.rc || (rc == 0 && bits != r.bits))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d %x, want %d %x", r.text, rc, bits,
				   r.rc, r.bits);
	}
	/* A name list that does not fit is refused, not cut. */
	KEXPECT_EQ(t, seccomp_names_from_actions_logged(names, 10, 0xff, " "), -EINVAL);
}

KTEST_SUITE(security_seccomp,
	    KTEST_CASE(malformed_filters_refused),
	    KTEST_CASE(filters_read_seccomp_data),
	    KTEST_CASE(chain_precedence),
	    KTEST_CASE(attach_refusals),
	    KTEST_CASE(actions_logged_names));
