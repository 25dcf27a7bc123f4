/*
 * The capability module: the capability check across user namespaces, the credentials of an
 * exec (root, set-user-ID root, no-new-privs, ambient sets, file capabilities), the fix-ups of
 * user-ID changes, capset's transition rules, the capability prctl options and the version
 * check of capget/capset.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/security.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <uapi/quarn/prctl.h>
#include "ktest_uaccess.h"
#include "security_cred_fixture.h"
#include "../../security/commoncap_internal.h"

static void cap_capable_namespaces(struct ktest *t)
{
	/* init -> a (owner 1000) -> b (owner 2000); init -> c (owner 0). */
	static struct user_namespace a, b, c;
	a = {}; b = {}; c = {};
	a.parent = &init_user_ns; a.level = 1; a.owner = KUIDT_INIT(1000);
	b.parent = &a; b.level = 2; b.owner = KUIDT_INIT(2000);
	c.parent = &init_user_ns; c.level = 1; c.owner = KUIDT_INIT(0);

	static const struct {
		const char *name;
		struct user_namespace *cred_ns;
		uid_t euid;
		bool has_cap;
		struct user_namespace *target;
		int want;
	} rows[] = {
		{ "own namespace, held", &init_user_ns, 0, true, &init_user_ns, 0 },
		{ "own namespace, not held", &init_user_ns, 0, false, &init_user_ns, -EPERM },
		{ "child namespace through the parent's set", &init_user_ns, 0, true, &a, 0 },
		{ "creator of the child", &init_user_ns, 1000, false, &a, 0 },
		{ "creator of an ancestor", &init_user_ns, 1000, false, &b, 0 },
		{ "not creator, not held", &init_user_ns, 1001, false, &b, -EPERM },
		{ "parent namespace is out of reach", &a, 0, true, &init_user_ns, -EPERM },
		{ "sibling namespace is out of reach", &a, 0, true, &c, -EPERM },
		{ "own child through own set", &a, 0, true, &b, 0 },
		{ "creator inside a namespace", &a, 2000, false, &b, 0 },
		{ "grandchild cannot reach its parent", &b, 0, true, &a, -EPERM },
	};
	for (auto &r : rows) {
		struct cred cr;
		kernel_cap_t caps = r.has_cap ? caps_of(BIT(CAP_SYS_ADMIN)) : CAP_EMPTY_SET;
		cred_fixture(&cr, r.euid, r.euid, caps, caps, r.cred_ns);
		int got = cap_capable(&cr, r.target, CAP_SYS_ADMIN, CAP_OPT_NONE);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.name, got, r.want);
	}
}

/* capable() marks the task as having used privilege only when the check succeeds. */
static void capable_records_use(struct ktest *t)
{
	struct cred with, without;
	cred_fixture(&with, 0, 0, caps_of(BIT(CAP_SYS_TIME)), caps_of(BIT(CAP_SYS_TIME)));
	cred_fixture(&without, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	unsigned int saved = current->flags;

	{
		cred_scope s(&without);
		current->flags &= ~PF_SUPERPRIV;
		KEXPECT_FALSE(t, capable(CAP_SYS_TIME));
		KEXPECT_EQ(t, current->flags & PF_SUPERPRIV, 0u);
		KEXPECT_EQ(t, security_settime64(nullptr, nullptr), -EPERM);
	}
	{
		cred_scope s(&with);
		KEXPECT_TRUE(t, capable(CAP_SYS_TIME));
		KEXPECT_NE(t, current->flags & PF_SUPERPRIV, 0u);
		KEXPECT_FALSE(t, capable(CAP_SYS_ADMIN));
		/* has_capability asks the task's objective record and leaves its flags alone. */
		current->flags &= ~PF_SUPERPRIV;
		KEXPECT_TRUE(t, has_capability(current, CAP_SYS_TIME));
		KEXPECT_EQ(t, current->flags & PF_SUPERPRIV, 0u);
	}
	current->flags = saved;
}

struct bprm_row {
	const char *name;
	uid_t old_uid, old_euid;
	u32 old_permitted, old_inheritable, old_ambient;
	unsigned securebits;
	uid_t new_euid;       /* what the exec's set-user-ID handling chose */
	int unsafe;
	u32 want_permitted, want_effective, want_ambient;
	uid_t want_euid;
	bool want_elevated, want_per_clear;
};

static void bprm_rules_table(struct ktest *t)
{
	const u32 ALL = ~0U;
	const u32 RAW = BIT(CAP_NET_RAW);
	static const bprm_row rows[] = {
		{ "root gets the bounding set", 0, 0, ALL, 0, 0, 0, 0, 0, ALL, ALL, 0, 0, false, false },
		{ "user gets nothing", 1000, 1000, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 1000, false, false },
		{ "setuid-root program", 1000, 1000, 0, 0, 0, 0, 0, 0, ALL, ALL, 0, 0, true, true },
		/* Still a set-ID exec (a secure one), but without the new identity or capabilities. */
		{ "setuid-root under no-new-privs", 1000, 1000, 0, 0, 0, 0, 0, LSM_UNSAFE_NO_NEW_PRIVS,
		  0, 0, 0, 1000, true, true },
		{ "setuid-root in a shared-state exec", 1000, 1000, 0, 0, 0, 0, 0, LSM_UNSAFE_SHARE,
		  0, 0, 0, 1000, true, true },
		{ "no-root securebit", 0, 0, ALL, 0, 0, 1, 0, 0, 0, 0, 0, 0, false, false },
		{ "ambient capability survives", 1000, 1000, RAW, RAW, RAW, 0, 1000, 0, RAW, RAW, RAW,
		  1000, false, false },
		{ "setuid-other drops the ambient set", 1000, 1000, RAW, RAW, RAW, 0, 1001, 0, 0, 0, 0,
		  1001, true, false },
		{ "root euid only", 1000, 0, ALL, 0, 0, 0, 0, 0, ALL, ALL, 0, 0, true, false },
		{ "setuid-root by root", 0, 0, ALL, 0, 0, 0, 0, 0, ALL, ALL, 0, 0, false, false },
	};
	for (const bprm_row &r : rows) {
		struct cred old, newc;
		/* A full first word stands for the full set. */
		u32 w1 = r.old_permitted == ALL ? 0x3f : 0;
		cred_fixture(&old, r.old_uid, r.old_euid, caps_of(r.old_permitted, w1),
			     caps_of(r.old_permitted, w1));
		old.cap_inheritable = caps_of(r.old_inheritable);
		old.cap_ambient = caps_of(r.old_ambient);
		old.securebits = r.securebits;
		newc = old;
		newc.euid = KUIDT_INIT(r.new_euid);
		newc.cap_bset = caps_of(ALL, 0);

		struct quarn_binprm bprm = {};
		bprm.cred = &newc;
		bprm.unsafe = r.unsafe;
		bprm.filename = "/test";
		int rc;
		{
			cred_scope s(&old);
			rc = cap_bprm_set_creds(&bprm);
		}
		if (rc || newc.cap_permitted.cap[0] != r.want_permitted ||
		    newc.cap_effective.cap[0] != r.want_effective ||
		    newc.cap_ambient.cap[0] != r.want_ambient || newc.euid.val != r.want_euid ||
		    bprm.cap_elevated != r.want_elevated ||
		    !!(bprm.per_clear & PER_CLEAR_ON_SETID) != r.want_per_clear)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: rc %d permitted %x effective %x ambient %x euid %u elevated %u per_clear %x",
				   r.name, rc, newc.cap_permitted.cap[0], newc.cap_effective.cap[0],
				   newc.cap_ambient.cap[0], newc.euid.val, bprm.cap_elevated, bprm.per_clear);
		if (!uid_eq(newc.suid, newc.euid) || !uid_eq(newc.fsuid, newc.euid))
			ktest_fail(t, __FILE__, __LINE__, "%s: saved and fs uid must follow euid", r.name);
	}
}

/* A set-user-ID exec traced by a tracer without CAP_SYS_PTRACE gains nothing. */
static void bprm_traced_by_unprivileged_tracer(struct ktest *t)
{
	struct cred old, newc, tracer;
	cred_fixture(&old, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_fixture(&tracer, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	newc = old;
	newc.euid = GLOBAL_ROOT_UID;
	struct quarn_binprm bprm = {};
	bprm.cred = &newc;
	bprm.unsafe = LSM_UNSAFE_PTRACE;
	bprm.filename = "/test";
	{
		cred_scope s(&old);
		current->ptracer_cred = &tracer;
		KEXPECT_EQ(t, cap_bprm_set_creds(&bprm), 0);
	}
	KEXPECT_EQ(t, newc.euid.val, 1000u);
	KEXPECT_TRUE(t, cap_isclear(newc.cap_permitted));

	/* The same exec under a privileged tracer keeps the root identity. */
	tracer.cap_effective = caps_of(BIT(CAP_SYS_PTRACE));
	newc = old;
	newc.euid = GLOBAL_ROOT_UID;
	{
		cred_scope s(&old);
		current->ptracer_cred = &tracer;
		KEXPECT_EQ(t, cap_bprm_set_creds(&bprm), 0);
	}
	KEXPECT_EQ(t, newc.euid.val, 0u);
	KEXPECT_TRUE(t, cap_isfull(newc.cap_permitted));
}

static void put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v; p[1] = (u8)(v >> 8); p[2] = (u8)(v >> 16); p[3] = (u8)(v >> 24);
}

/* Decoding "security.capability" and applying it at exec. */
static void file_caps_decode_and_apply(struct ktest *t)
{
	u8 v2[20] = {}, v3[24] = {}, v1[12] = {};
	put_le32(v2, VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
	put_le32(v2 + 4, BIT(CAP_NET_RAW) | BIT(CAP_SYS_TIME));
	put_le32(v2 + 12, 0xffffffff); /* word 1: only capabilities 32-37 survive */
	put_le32(v1, VFS_CAP_REVISION_1);
	put_le32(v1 + 4, BIT(CAP_CHOWN));
	memcpy(v3, v2, 20);
	put_le32(v3, VFS_CAP_REVISION_3);
	put_le32(v3 + 20, 4242); /* root of another namespace */

	struct cpu_vfs_cap_data caps;
	struct cred root;
	cred_fixture(&root, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	cred_scope s(&root);

	KEXPECT_EQ(t, cap_parse_disk_caps(v2, sizeof(v2), &init_user_ns, &caps), 0);
	KEXPECT_EQ(t, caps.permitted.cap[0], BIT(CAP_NET_RAW) | BIT(CAP_SYS_TIME));
	KEXPECT_EQ(t, caps.permitted.cap[1], 0x3fu);
	KEXPECT_EQ(t, cap_parse_disk_caps(v1, sizeof(v1), &init_user_ns, &caps), 0);
	KEXPECT_EQ(t, caps.permitted.cap[0], BIT(CAP_CHOWN));
	KEXPECT_EQ(t, caps.permitted.cap[1], 0u);
	/* Wrong sizes for their revision, short values and unknown revisions. */
	KEXPECT_EQ(t, cap_parse_disk_caps(v2, 12, &init_user_ns, &caps), -EINVAL);
	KEXPECT_EQ(t, cap_parse_disk_caps(v1, 20, &init_user_ns, &caps), -EINVAL);
	KEXPECT_EQ(t, cap_parse_disk_caps(v2, 3, &init_user_ns, &caps), -EINVAL);
	u8 bad[20];
	memcpy(bad, v2, 20);
	put_le32(bad, 0x04000000);
	KEXPECT_EQ(t, cap_parse_disk_caps(bad, 20, &init_user_ns, &caps), -EINVAL);
	/* Version 3 for a root ID that is not root here: as if absent. */
	KEXPECT_EQ(t, cap_parse_disk_caps(v3, sizeof(v3), &init_user_ns, &caps), -ENODATA);
	put_le32(v3 + 20, 0);
	KEXPECT_EQ(t, cap_parse_disk_caps(v3, sizeof(v3), &init_user_ns, &caps), 0);

	/* Applying: (bset & permitted) | (inheritable & file inheritable). */
	struct cred newc;
	cred_fixture(&newc, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	struct quarn_binprm bprm = {};
	bprm.cred = &newc;
	KEXPECT_EQ(t, cap_parse_disk_caps(v2, sizeof(v2), &init_user_ns, &caps), 0);
	bool effective = false, has_fcap = false;
	KEXPECT_EQ(t, bprm_caps_from_vfs_caps(&caps, &bprm, &effective, &has_fcap), 0);
	KEXPECT_TRUE(t, effective && has_fcap);
	KEXPECT_EQ(t, newc.cap_permitted.cap[0], BIT(CAP_NET_RAW) | BIT(CAP_SYS_TIME));
	/* An effective program whose permitted set the bounding set cuts does not run. */
	cap_lower(newc.cap_bset, CAP_SYS_TIME);
	effective = has_fcap = false;
	KEXPECT_EQ(t, bprm_caps_from_vfs_caps(&caps, &bprm, &effective, &has_fcap), -EPERM);
}

struct setuid_row {
	const char *name;
	int flags;
	uid_t old_r, old_e, old_s, old_fs;
	uid_t new_r, new_e, new_s, new_fs;
	unsigned securebits;
	u32 want_permitted, want_effective;
	int want_rc;
};

static void fix_setuid_table(struct ktest *t)
{
	const u32 ALL = ~0U, FS = CAP_FS_MASK_B0;
	static const setuid_row rows[] = {
		{ "all ids leave root", LSM_SETID_RES, 0, 0, 0, 0, 1000, 1000, 1000, 1000, 0, 0, 0, 0 },
		{ "keep-caps keeps permitted", LSM_SETID_RES, 0, 0, 0, 0, 1000, 1000, 1000, 1000,
		  1U << SECURE_KEEP_CAPS, ALL, 0, 0 },
		{ "only euid leaves root", LSM_SETID_RE, 0, 0, 0, 0, 0, 1000, 0, 0, 0, ALL, 0, 0 },
		{ "euid back to root", LSM_SETID_RE, 0, 1000, 0, 0, 0, 0, 0, 0, 0, ALL, ALL, 0 },
		{ "no-fixup securebit", LSM_SETID_RES, 0, 0, 0, 0, 1000, 1000, 1000, 1000,
		  1U << SECURE_NO_SETUID_FIXUP, ALL, ALL, 0 },
		{ "fsuid leaves root", LSM_SETID_FS, 0, 0, 0, 0, 0, 0, 0, 1000, 0, ALL, ALL & ~FS, 0 },
		{ "unknown kind", 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, ALL, ALL, -EINVAL },
	};
	for (const setuid_row &r : rows) {
		struct cred old, newc;
		cred_fixture(&old, r.old_r, r.old_e, caps_of(ALL, 0x3f), caps_of(ALL, 0x3f));
		old.suid = KUIDT_INIT(r.old_s);
		old.fsuid = KUIDT_INIT(r.old_fs);
		old.securebits = r.securebits;
		newc = old;
		newc.uid = KUIDT_INIT(r.new_r);
		newc.euid = KUIDT_INIT(r.new_e);
		newc.suid = KUIDT_INIT(r.new_s);
		newc.fsuid = KUIDT_INIT(r.new_fs);
		newc.cap_ambient = caps_of(0); /* the invariant holds trivially */
		if (r.flags == LSM_SETID_FS)
			newc.cap_effective = caps_of(ALL, 0x3f);
		int rc;
		{
			cred_scope s(&old);
			rc = cap_task_fix_setuid(&newc, &old, r.flags);
		}
		if (rc != r.want_rc || newc.cap_permitted.cap[0] != r.want_permitted ||
		    newc.cap_effective.cap[0] != r.want_effective)
			ktest_fail(t, __FILE__, __LINE__, "%s: rc %d permitted %x effective %x", r.name,
				   rc, newc.cap_permitted.cap[0], newc.cap_effective.cap[0]);
	}
}

static void capset_rules(struct ktest *t)
{
	const u32 P = BIT(CAP_NET_RAW) | BIT(CAP_CHOWN);
	struct cred old;
	cred_fixture(&old, 1000, 1000, caps_of(P), caps_of(P));
	cred_scope s(&old);

	static const struct {
		const char *name;
		u32 eff, inh, perm;
		int want;
	} rows[] = {
		{ "shrink permitted", BIT(CAP_CHOWN), 0, BIT(CAP_CHOWN), 0 },
		{ "grow permitted", 0, 0, P | BIT(CAP_KILL), -EPERM },
		{ "effective beyond permitted", P, 0, BIT(CAP_CHOWN), -EPERM },
		{ "inheritable within permitted", 0, BIT(CAP_NET_RAW), P, 0 },
		{ "inheritable beyond permitted without setpcap", 0, BIT(CAP_KILL), P, -EPERM },
	};
	for (auto &r : rows) {
		struct cred newc = old;
		kernel_cap_t e = caps_of(r.eff), i = caps_of(r.inh), p = caps_of(r.perm);
		int got = cap_capset(&newc, &old, &e, &i, &p);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.name, got, r.want);
	}
	/* With setpcap, inheritable may go beyond permitted, but not beyond the bounding set. */
	struct cred pc = old;
	cap_raise(pc.cap_effective, CAP_SETPCAP);
	cred_scope s2(&pc);
	struct cred newc = pc;
	kernel_cap_t e = CAP_EMPTY_SET, i = caps_of(BIT(CAP_KILL)), p = caps_of(P);
	KEXPECT_EQ(t, cap_capset(&newc, &pc, &e, &i, &p), 0);
	pc.cap_bset = caps_of(P);
	newc = pc;
	KEXPECT_EQ(t, cap_capset(&newc, &pc, &e, &i, &p), -EPERM);
	/* The ambient set shrinks to permitted and inheritable. */
	pc.cap_bset = CAP_FULL_SET;
	newc = pc;
	newc.cap_ambient = caps_of(BIT(CAP_NET_RAW));
	i = caps_of(BIT(CAP_NET_RAW));
	p = caps_of(BIT(CAP_CHOWN));
	KEXPECT_EQ(t, cap_capset(&newc, &pc, &e, &i, &p), 0);
	KEXPECT_TRUE(t, cap_isclear(newc.cap_ambient));
}

static void prctl_options(struct ktest *t)
{
	const u32 RAW = BIT(CAP_NET_RAW);
	struct cred user, admin;
	cred_fixture(&user, 1000, 1000, caps_of(RAW), caps_of(RAW));
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);

	{
		cred_scope s(&user);
		/* Raising needs the capability in both permitted and inheritable. */
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0),
			   -EPERM);
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_KILL, 0, 0), 0);
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 38, 0, 0), -EINVAL);
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, 9, CAP_NET_RAW, 0, 0), -EINVAL);
		/* Dropping from the bounding set: the capability is checked before the number. */
		KEXPECT_EQ(t, security_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EPERM);
		KEXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 1);
		KEXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
		KEXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 1U << SECURE_KEEP_CAPS, 0, 0, 0), -EPERM);
		KEXPECT_EQ(t, security_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
		KEXPECT_EQ(t, security_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
		/* No module knows this option: the generic prctl code goes on with it. */
		KEXPECT_EQ(t, security_task_prctl(0x7fff, 0, 0, 0, 0), -ENOSYS);
	}
	user.cap_inheritable = caps_of(RAW);
	{
		cred_scope s(&user);
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), 0);
		KEXPECT_TRUE(t, cap_raised(current->cred->cap_ambient, CAP_NET_RAW));
		KEXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 1);
	}
	{
		cred_scope s(&admin);
		KEXPECT_EQ(t, security_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);
		/* Bits above the eight defined ones. */
		KEXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
		KEXPECT_EQ(t, security_task_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), 0);
		KEXPECT_FALSE(t, cap_raised(current->cred->cap_bset, CAP_KILL));
		/* A lock once set holds its flag. */
		KEXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x3, 0, 0, 0), 0);
		KEXPECT_EQ(t, security_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 3);
		KEXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x2, 0, 0, 0), -EPERM);
		KEXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x1, 0, 0, 0), -EPERM);
	}
}

/* The minimum mapping address needs CAP_SYS_RAWIO below it, and so does changing it. */
static void mmap_min_addr_rules(struct ktest *t)
{
	struct cred user, admin;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	unsigned long saved = dac_mmap_min_addr;
	{
		cred_scope s(&user);
		KEXPECT_EQ(t, security_mmap_addr(mmap_min_addr - 1), -EPERM);
		KEXPECT_EQ(t, security_mmap_addr(mmap_min_addr), 0);
		KEXPECT_EQ(t, mmap_min_addr_write(0), -EPERM);
		KEXPECT_EQ(t, dac_mmap_min_addr, saved);
	}
	{
		cred_scope s(&admin);
		KEXPECT_EQ(t, security_mmap_addr(0), 0);
		KEXPECT_EQ(t, mmap_min_addr_write(8192), 0);
		KEXPECT_EQ(t, mmap_min_addr, 8192ul);
		KEXPECT_EQ(t, mmap_min_addr_write(saved), 0);
	}
	KEXPECT_EQ(t, mmap_min_addr, saved);
}

/* capget/capset's version check: an unknown version is answered with the preferred one. */
static void validate_magic_versions(struct ktest *t)
{
	struct __user_cap_header_struct hdr = {};
	unsigned tocopy = 0;
	ktest_kernel_ds ds;

	static const struct { u32 version; int rc; unsigned tocopy; u32 after; } rows[] = {
		{ _QUARN_CAPABILITY_VERSION_1, 0, 1, _QUARN_CAPABILITY_VERSION_1 },
		{ _QUARN_CAPABILITY_VERSION_2, 0, 2, _QUARN_CAPABILITY_VERSION_2 },
		{ _QUARN_CAPABILITY_VERSION_3, 0, 2, _QUARN_CAPABILITY_VERSION_3 },
		{ 0, -EINVAL, 0, _QUARN_CAPABILITY_VERSION_3 },
		{ 0x12345678, -EINVAL, 0, _QUARN_CAPABILITY_VERSION_3 },
	};
	for (auto &r : rows) {
		hdr.version = r.version;
		tocopy = 0;
		int rc = cap_validate_magic(ktest_uptr(&hdr), &tocopy);
		if (rc != r.rc || (rc == 0 && tocopy != r.tocopy) || hdr.version != r.after)
			ktest_fail(t, __FILE__, __LINE__, "version %x: rc %d count %u header %x",
				   r.version, rc, tocopy, hdr.version);
	}
}

KTEST_SUITE(security_cap,
	    KTEST_CASE(cap_capable_namespaces),
	    KTEST_CASE(capable_records_use),
	    KTEST_CASE(bprm_rules_table),
	    KTEST_CASE(bprm_traced_by_unprivileged_tracer),
	    KTEST_CASE(file_caps_decode_and_apply),
	    KTEST_CASE(fix_setuid_table),
	    KTEST_CASE(capset_rules),
	    KTEST_CASE(prctl_options),
	    KTEST_CASE(mmap_min_addr_rules),
	    KTEST_CASE(validate_magic_versions));
