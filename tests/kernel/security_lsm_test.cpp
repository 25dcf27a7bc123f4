/*
 * The security framework: module ordering by "lsm=" and "security=", exclusive modules, blob
 * offsets, the list of active module names and the modules registered at boot.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/security.h>
#include <quarn/lsm_hooks.h>
#include "../../security/security_internal.h"

static int ok_init(void) { return 0; }

/* The module table of a full image, with the same flags and enable switches. */
struct fake_table {
	int sequarn_on = 1, tomoyo_on = 1, apparmor_on = 1;
	struct lsm_blob_sizes apparmor_blobs = { 8, 0, 16, 0, 0, 0, 4 };
	struct lsm_blob_sizes sequarn_blobs = { 16, 8, 24, 0, 0, 0, 0 };
	struct lsm_info mods[8];
	fake_table()
	{
		const unsigned long M = LSM_FLAG_LEGACY_MAJOR, X = LSM_FLAG_EXCLUSIVE;
		mods[0] = { "capability", LSM_ORDER_FIRST, 0, nullptr, ok_init, nullptr };
		mods[1] = { "sequarn", LSM_ORDER_MUTABLE, M | X, &sequarn_on, ok_init, &sequarn_blobs };
		mods[2] = { "smack", LSM_ORDER_MUTABLE, M | X, nullptr, ok_init, nullptr };
		mods[3] = { "tomoyo", LSM_ORDER_MUTABLE, M, &tomoyo_on, ok_init, nullptr };
		mods[4] = { "apparmor", LSM_ORDER_MUTABLE, M, &apparmor_on, ok_init, &apparmor_blobs };
		mods[5] = { "yama", LSM_ORDER_MUTABLE, 0, nullptr, ok_init, nullptr };
		mods[6] = { "safesetid", LSM_ORDER_MUTABLE, 0, nullptr, ok_init, nullptr };
		mods[7] = { "integrity", LSM_ORDER_MUTABLE, 0, nullptr, ok_init, nullptr };
	}
};

/* Orders and prepares the table; returns the enabled modules in order, comma-separated. */
static void order_and_prepare(fake_table &ft, const char *lsm, const char *security, char *out,
			      size_t size, struct lsm_blob_sizes *sizes)
{
	struct lsm_info *slots[9] = {};
	struct lsm_ordering st = {};
	st.table = ft.mods;
	st.count = 8;
	st.chosen_lsm_order = lsm;
	st.chosen_major_lsm = security;
	st.ordered = slots;
	lsm_order_modules(&st);
	*sizes = {};
	for (unsigned int i = 0; i < st.last; i++)
		lsm_prepare(&st, st.ordered[i], sizes);
	out[0] = '\0';
	for (unsigned int i = 0; i < st.last; i++) {
		if (!lsm_is_enabled(st.ordered[i]))
			continue;
		if (out[0])
			strlcat(out, ",", size);
		strlcat(out, st.ordered[i]->name, size);
	}
}

static void ordering_table(struct ktest *t)
{
	static const struct {
		const char *lsm, *security, *want;
	} rows[] = {
		/* The built-in order names lockdown, which is the early module: skipped. */
		{ nullptr, nullptr, "capability,yama,integrity,apparmor" },
		/* Repeats collapse to their first place, unknown names are ignored. */
		{ "apparmor,yama,apparmor,nosuch", nullptr, "capability,apparmor,yama" },
		/* The chosen major module comes after what the order string placed. */
		{ nullptr, "sequarn", "capability,yama,integrity,sequarn" },
		/* "lsm=" supersedes "security=". */
		{ "yama,tomoyo", "sequarn", "capability,yama,tomoyo" },
		/* At most one exclusive module. */
		{ "sequarn,smack,yama", nullptr, "capability,sequarn,yama" },
		{ "", nullptr, "capability" },
	};
	for (auto &r : rows) {
		fake_table ft;
		char got[128];
		struct lsm_blob_sizes sizes;
		order_and_prepare(ft, r.lsm, r.security, got, sizeof(got), &sizes);
		if (strcmp(got, r.want))
			ktest_fail(t, __FILE__, __LINE__, "lsm=%s security=%s: \"%s\", want \"%s\"",
				   r.lsm ? r.lsm : "-", r.security ? r.security : "-", got, r.want);
	}
}

/* Disabled modules keep their own switches off; blob requests become offsets. */
static void enable_switches_and_blobs(struct ktest *t)
{
	fake_table ft;
	char got[128];
	struct lsm_blob_sizes sizes;
	order_and_prepare(ft, "sequarn,apparmor", nullptr, got, sizeof(got), &sizes);
	KEXPECT_STREQ(t, got, "capability,sequarn,apparmor");
	KEXPECT_EQ(t, ft.tomoyo_on, 0);
	KEXPECT_EQ(t, ft.sequarn_on, 1);
	/* sequarn first: offsets 0, apparmor after it; the inode blob starts after an RCU head. */
	KEXPECT_EQ(t, ft.sequarn_blobs.lbs_cred, 0);
	KEXPECT_EQ(t, ft.apparmor_blobs.lbs_cred, 16);
	KEXPECT_EQ(t, ft.sequarn_blobs.lbs_inode, (int)sizeof(struct rcu_head));
	KEXPECT_EQ(t, ft.apparmor_blobs.lbs_inode, (int)sizeof(struct rcu_head) + 24);
	KEXPECT_EQ(t, ft.apparmor_blobs.lbs_file, 0); /* no request: no slice */
	KEXPECT_EQ(t, sizes.lbs_cred, 24);
	KEXPECT_EQ(t, sizes.lbs_file, 8);
	KEXPECT_EQ(t, sizes.lbs_task, 4);
}

static void name_list(struct ktest *t)
{
	char *list = nullptr;
	KEXPECT_EQ(t, lsm_append_name(&list, "lockdown"), 0);
	KEXPECT_EQ(t, lsm_append_name(&list, "capability"), 0);
	KEXPECT_EQ(t, lsm_append_name(&list, "capability"), 0); /* a module registering twice */
	KEXPECT_EQ(t, lsm_append_name(&list, "yama"), 0);
	KEXPECT_STREQ(t, list, "lockdown,capability,yama");
	kfree(list);
}

/* The modules of this image registered in order, capability first on every shared list. */
static void booted_modules(struct ktest *t)
{
	KEXPECT_STREQ(t, lsm_names, "capability,yama");
	struct security_hook_list *hp;
	const char *order[4] = {};
	int n = 0;
	hlist_for_each_entry(hp, &security_hook_heads.ptrace_access_check, list)
		if (n < 4)
			order[n++] = hp->lsm;
	KEXPECT_EQ(t, n, 2);
	KEXPECT_STREQ(t, order[0], "capability");
	KEXPECT_STREQ(t, order[1], "yama");
	n = 0;
	hlist_for_each_entry(hp, &security_hook_heads.capable, list)
		n++;
	KEXPECT_EQ(t, n, 1);
	/* The boot task's credentials carry the blob whose head is the display record. */
	KEXPECT_GE(t, blob_sizes.lbs_cred, (int)sizeof(struct lsm_one_hooks));
}

static bool called_initxattrs;
static int note_initxattrs(struct inode *inode, const struct xattr *xattrs, void *fs_data)
{
	called_initxattrs = true;
	return 0;
}

/* Wrappers with defaults of their own when no module answers. */
static void wrapper_defaults(struct ktest *t)
{
	KEXPECT_EQ(t, security_add_mnt_opt("o", "v", 1, nullptr), -EINVAL);
	KEXPECT_EQ(t, security_inode_copy_up_xattr("security.x"), -EOPNOTSUPP);
	KEXPECT_EQ(t, security_socket_getpeersec_dgram(nullptr, nullptr, nullptr), -ENOPROTOOPT);
	KEXPECT_EQ(t, security_fs_context_parse_param(nullptr, nullptr), -ENOPARAM);
	int dummy;
	KEXPECT_EQ(t, security_sb_set_mnt_opts(nullptr, &dummy, 0, nullptr), -EOPNOTSUPP);
	KEXPECT_EQ(t, security_sb_set_mnt_opts(nullptr, nullptr, 0, nullptr), 0);
	KEXPECT_EQ(t, security_xfrm_state_pol_flow_match(nullptr, nullptr, nullptr), 1);
	/* No module: attribute creation succeeds and the callback is never called. */
	called_initxattrs = false;
	KEXPECT_EQ(t, security_inode_init_security(nullptr, nullptr, nullptr, note_initxattrs, nullptr), 0);
	KEXPECT_FALSE(t, called_initxattrs);
	u32 secid = 7;
	security_task_getsecid(current, &secid);
	KEXPECT_EQ(t, secid, 0u);
}

KTEST_SUITE(security_lsm,
	    KTEST_CASE(ordering_table),
	    KTEST_CASE(enable_switches_and_blobs),
	    KTEST_CASE(name_list),
	    KTEST_CASE(booted_modules),
	    KTEST_CASE(wrapper_defaults));
