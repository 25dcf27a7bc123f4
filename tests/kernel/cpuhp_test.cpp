/* CPU hot-plug state registration on the boot CPU (at CPUHP_ONLINE): slots, calls, rollback, instances. */
#include <quarn/ktest.h>
#include <quarn/cpuhotplug.h>
#include <quarn/errno.h>
#include <quarn/string.h>

static int calls_up, calls_down, fail_up;
static int cb_up(unsigned int cpu) { calls_up++; return fail_up ? -EIO : 0; }
static int cb_down(unsigned int cpu) { calls_down++; return 0; }

static void reset_calls(void) { calls_up = calls_down = fail_up = 0; }

static void cpuhp_dynamic_slots(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/cpuhp.cpp", 1);
	static int got[32];
	int n = 0;
	for (; n < 32; n++) {
		got[n] = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:dyn", nullptr, nullptr);
		if (got[n] < 0)
			break;
	}
	/* Slots already taken by real users shrink the range: everything handed out is in it. */
	KEXPECT_LT(t, n, 32);
	KEXPECT_EQ(t, got[n], -ENOSPC);
	for (int i = 0; i < n; i++) {
		KEXPECT_GE(t, got[i], (int)CPUHP_AP_ONLINE_DYN);
		KEXPECT_LE(t, got[i], (int)CPUHP_AP_ONLINE_DYN_END);
		if (i)
			KEXPECT_GT(t, got[i], got[i - 1]);
	}
	for (int i = 0; i < n; i++)
		cpuhp_remove_state_nocalls((enum cpuhp_state)got[i]);
	int again = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:dyn", nullptr, nullptr);
	KEXPECT_EQ(t, again, got[0]);
	cpuhp_remove_state_nocalls((enum cpuhp_state)again);

	/* The prepare range hands out a number and never calls at registration. */
	reset_calls();
	int bp = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:bp", true, cb_up, cb_down, false);
	KEXPECT_GE(t, bp, (int)CPUHP_BP_PREPARE_DYN);
	KEXPECT_LE(t, bp, (int)CPUHP_BP_PREPARE_DYN_END);
	KEXPECT_EQ(t, calls_up, 0);
	cpuhp_remove_state_nocalls((enum cpuhp_state)bp);
}

static void cpuhp_fixed_state_and_calls(struct ktest *t)
{
	reset_calls();
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_X86_KVM_CLK_ONLINE, "test:fixed", cb_up, cb_down), 0);
	KEXPECT_EQ(t, calls_up, 1); /* the boot CPU is past the state */
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_X86_KVM_CLK_ONLINE, "test:again", cb_up, cb_down), -EBUSY);
	KEXPECT_STREQ(t, cpuhp_get_step(CPUHP_AP_X86_KVM_CLK_ONLINE)->name, "test:fixed");
	KEXPECT_EQ(t, calls_up, 1);
	cpuhp_remove_state(CPUHP_AP_X86_KVM_CLK_ONLINE);
	KEXPECT_EQ(t, calls_down, 1);
	KEXPECT_TRUE(t, cpuhp_get_step(CPUHP_AP_X86_KVM_CLK_ONLINE)->name == nullptr);

	/* A failing start-up: the error comes back and the slot is free again. */
	reset_calls();
	fail_up = 1;
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_X86_KVM_CLK_ONLINE, "test:fail", cb_up, cb_down), -EIO);
	KEXPECT_TRUE(t, cpuhp_get_step(CPUHP_AP_X86_KVM_CLK_ONLINE)->name == nullptr);

	/* Bad numbers and names. */
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_OFFLINE, "x", cb_up, nullptr), -EINVAL);
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_ONLINE, "x", cb_up, nullptr), -EINVAL);
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_X86_KVM_CLK_ONLINE, nullptr, cb_up, nullptr), -EINVAL);

	/* Fault injection: one invocation fails with -EAGAIN, then the setting clears. */
	reset_calls();
	KEXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_AP_X86_KVM_CLK_ONLINE, "test:fail", cb_up, cb_down), 0);
	cpuhp_cpu_state_of(0)->fail = CPUHP_AP_X86_KVM_CLK_ONLINE;
	KEXPECT_EQ(t, cpuhp_invoke_callback(0, CPUHP_AP_X86_KVM_CLK_ONLINE, true, nullptr, nullptr), -EAGAIN);
	KEXPECT_EQ(t, calls_up, 0);
	KEXPECT_EQ(t, (int)cpuhp_cpu_state_of(0)->fail, (int)CPUHP_INVALID);
	KEXPECT_EQ(t, cpuhp_invoke_callback(0, CPUHP_AP_X86_KVM_CLK_ONLINE, true, nullptr, nullptr), 0);
	KEXPECT_EQ(t, calls_up, 1);
	cpuhp_remove_state_nocalls(CPUHP_AP_X86_KVM_CLK_ONLINE);
}

struct inst {
	struct hlist_node node;
	char tag;
	bool fail;
};
static char order[8];
static int norder;
static int inst_up(unsigned int cpu, struct hlist_node *n)
{
	struct inst *i = container_of(n, struct inst, node);
	order[norder++] = i->tag;
	return i->fail ? -EIO : 0;
}
static int inst_down(unsigned int cpu, struct hlist_node *n)
{
	struct inst *i = container_of(n, struct inst, node);
	order[norder++] = (char)(i->tag - 'A' + 'a');
	return 0;
}

static void cpuhp_multi_instance(struct ktest *t)
{
	static struct inst a = { {}, 'A', false }, b = { {}, 'B', false };
	int st = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "test:multi", inst_up, inst_down);
	KASSERT_GT(t, st, 0);
	enum cpuhp_state s = (enum cpuhp_state)st;

	norder = 0;
	KEXPECT_EQ(t, cpuhp_state_add_instance(s, &a.node), 0);
	KEXPECT_EQ(t, cpuhp_state_add_instance(s, &b.node), 0);
	KEXPECT_EQ(t, norder, 2); /* each added instance started on the boot CPU */

	/* Crossing the state calls the newest first. */
	norder = 0;
	KEXPECT_EQ(t, cpuhp_invoke_callback(0, s, true, nullptr, nullptr), 0);
	KEXPECT_MEMEQ(t, order, "BA", 2);

	/* A fails without a last slot: B, which succeeded, is torn down again here. */
	a.fail = true;
	norder = 0;
	KEXPECT_EQ(t, cpuhp_invoke_callback(0, s, true, nullptr, nullptr), -EIO);
	KEXPECT_EQ(t, norder, 3);
	KEXPECT_MEMEQ(t, order, "BAb", 3);

	/* With a last slot the failing node is reported for the caller to undo. */
	struct hlist_node *last = nullptr;
	norder = 0;
	KEXPECT_EQ(t, cpuhp_invoke_callback(0, s, true, nullptr, &last), -EIO);
	KEXPECT_TRUE(t, last == &a.node);
	a.fail = false;

	KEXPECT_EQ(t, cpuhp_state_remove_instance(s, &b.node), 0);
	KEXPECT_EQ(t, cpuhp_state_remove_instance(s, &a.node), 0);
	cpuhp_remove_multi_state(s);
	KEXPECT_EQ(t, cpuhp_state_add_instance(CPUHP_AP_X86_KVM_CLK_ONLINE, &a.node), -EINVAL);
}

KTEST_SUITE(cpuhp, KTEST_CASE(cpuhp_dynamic_slots), KTEST_CASE(cpuhp_fixed_state_and_calls),
	    KTEST_CASE(cpuhp_multi_instance));
