/* The test framework's own checks: comparisons report, and the closing count adds up. */
#include <quarn/ktest.h>

static void ktest_expect_macros_pass(struct ktest *t)
{
	KEXPECT_EQ(t, 2 + 2, 4);
	KEXPECT_NE(t, 1u, 2u);
	KEXPECT_LT(t, -1, 0);
	KEXPECT_STREQ(t, "abc", "abc");
	KEXPECT_TRUE(t, true);
}

static void ktest_failure_is_counted(struct ktest *t)
{
	struct ktest inner = { "inner", "inner", 0 };
	/* Deliberate failures on a scratch record: they must be counted, not lost. */
	KEXPECT_EQ(&inner, 1, 2);
	KEXPECT_STREQ(&inner, "a", "b");
	KEXPECT_EQ(t, inner.failures, 2);
}

KTEST_SUITE(ktest_self,
	    KTEST_CASE(ktest_expect_macros_pass),
	    KTEST_CASE(ktest_failure_is_counted));
