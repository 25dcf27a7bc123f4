/*
 * Netlink attributes: a table of malformed attributes against a policy with the exact error
 * and extended-ack message each must give, nesting (including a self-referencing policy that
 * must not recurse without bound), parsing, accessors and building into a bounded buffer.
 */
#include <quarn/ktest.h>
#include <quarn/netlink.h>
#include <quarn/string.h>

enum { A_UNSPEC, A_U8, A_U32, A_STR, A_FLAG, A_NEST, A_S8R, A_NUL, A_BF, A_REJ, A_U64R, A_BIN,
       A_ARR, A_EXACT, __A_MAX };
#define A_MAX (__A_MAX - 1)

static const u32 bf_mask = 0x0f;
extern const struct nla_policy inner_policy[3];
const struct nla_policy inner_policy[3] = {
	[0] = {},
	[1] = { .type = NLA_U16 },
	[2] = { .type = NLA_NESTED, .len = 2, .validation_data = inner_policy },
};

static const struct nla_policy pol[A_MAX + 1] = {
	[A_UNSPEC] = {},
	[A_U8] = { .type = NLA_U8 },
	[A_U32] = { .type = NLA_U32 },
	[A_STR] = { .type = NLA_STRING, .len = 3 },
	[A_FLAG] = { .type = NLA_FLAG },
	[A_NEST] = { .type = NLA_NESTED, .len = 2, .validation_data = inner_policy },
	[A_S8R] = NLA_POLICY_RANGE(NLA_S8, -5, 5),
	[A_NUL] = { .type = NLA_NUL_STRING, .len = 4 },
	[A_BF] = { .type = NLA_BITFIELD32, .validation_data = &bf_mask },
	[A_REJ] = { .type = NLA_REJECT, .validation_data = "no longer supported" },
	[A_U64R] = NLA_POLICY_MAX(NLA_U64, 100),
	[A_BIN] = { .type = NLA_BINARY, .len = 4 },
	[A_ARR] = { .type = NLA_NESTED_ARRAY, .len = 2, .validation_data = inner_policy },
	[A_EXACT] = { .type = NLA_EXACT_LEN, .len = 6 },
};

static u8 msg[512] __aligned(4);

/* Appends one attribute (header, payload, padding) at *off. */
static struct nlattr *put(int *off, u16 type, const void *data, int len)
{
	struct nlattr *nla = (struct nlattr *)(msg + *off);
	nla->nla_len = (u16)(NLA_HDRLEN + len);
	nla->nla_type = type;
	if (len)
		memcpy(nla_data(nla), data, (size_t)len);
	memset((u8 *)nla_data(nla) + len, 0, (size_t)(NLA_ALIGN(len) - len));
	*off += NLA_ALIGN(NLA_HDRLEN + len);
	return nla;
}

struct bad_case {
	const char *what;
	u16 type;
	u8 payload[12];
	int len;
	unsigned int flags;
	int err;
	const char *msg;
};

static const struct bad_case bad[] = {
	{ "u32 too short", A_U32, { 1, 2 }, 2, 0, -ERANGE, "Attribute failed policy validation" },
	{ "u32 too long, strict", A_U32, {}, 8, NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length" },
	{ "flag with payload", A_FLAG, { 1 }, 1, 0, -ERANGE, "Attribute failed policy validation" },
	{ "string over len", A_STR, { 'a', 'b', 'c', 'd' }, 4, 0, -ERANGE, "Attribute failed policy validation" },
	{ "empty string", A_STR, {}, 0, 0, -ERANGE, "Attribute failed policy validation" },
	{ "nul string without nul", A_NUL, { 'a', 'b', 'c', 'd', 'e', 'f' }, 6, 0, -EINVAL, "Attribute failed policy validation" },
	{ "s8 below range", A_S8R, { (u8)-6 }, 1, 0, -ERANGE, "integer out of range" },
	{ "s8 above range", A_S8R, { 6 }, 1, 0, -ERANGE, "integer out of range" },
	{ "u64 above max", A_U64R, { 0, 0, 0, 0, 0, 0, 0, 0x80 }, 8, 0, -ERANGE, "integer out of range" },
	{ "bitfield outside mask", A_BF, { 0x10, 0, 0, 0, 0x10, 0, 0, 0 }, 8, 0, -EINVAL, "Attribute failed policy validation" },
	{ "bitfield value outside selector", A_BF, { 0x3, 0, 0, 0, 0x1, 0, 0, 0 }, 8, 0, -EINVAL, "Attribute failed policy validation" },
	{ "bitfield wrong size", A_BF, { 1 }, 4, 0, -ERANGE, "Attribute failed policy validation" },
	{ "rejected", A_REJ, {}, 0, 0, -EINVAL, "no longer supported" },
	{ "binary too long", A_BIN, { 1, 2, 3, 4, 5 }, 5, 0, -ERANGE, "Attribute failed policy validation" },
	{ "exact length", A_EXACT, { 1, 2, 3, 4, 5 }, 5, 0, -ERANGE, "Attribute failed policy validation" },
	{ "nested too short", A_NEST, { 1, 2 }, 2, 0, -ERANGE, "Attribute failed policy validation" },
	{ "nested flag missing", A_NEST, {}, 0, NL_VALIDATE_NESTED, -EINVAL, "NLA_F_NESTED is missing" },
	{ "nested flag unexpected", A_U8 | NLA_F_NESTED, { 1 }, 1, NL_VALIDATE_NESTED, -EINVAL, "NLA_F_NESTED not expected" },
	{ "unknown type, strict", 60, {}, 0, NL_VALIDATE_MAXTYPE, -EINVAL, "Unknown attribute type" },
	{ "unspec, strict", A_UNSPEC + 0, {}, 0, 0, 0, nullptr },
	{ "inner u16 too short", A_NEST, { 5, 0, 1, 0, 7, 0, 0, 0 }, 8, 0, -ERANGE, "Attribute failed policy validation" },
	{ "array element too short", A_ARR, { 6, 0, 1, 0, 7, 7, 0, 0 }, 8, 0, -ERANGE, "Array element too short" },
};

static void nla_policy_table(struct ktest *t)
{
	for (const auto &c : bad) {
		int off = 0;
		struct nlattr *attr = put(&off, c.type, c.payload, c.len);
		struct netlink_ext_ack ext = {};
		int err = __nla_validate((struct nlattr *)msg, off, A_MAX, pol, c.flags, &ext);
		if (err != c.err || (c.msg && (!ext._msg || strcmp(ext._msg, c.msg)))) {
			ktest_fail(t, __FILE__, __LINE__, "%s: err %d msg %s", c.what, err,
				   ext._msg ? ext._msg : "(none)");
			continue;
		}
		/* The outer attribute is named unless the failure was inside it. */
		if (c.err && c.type != A_NEST && c.type != A_ARR)
			KEXPECT_TRUE(t, ext.bad_attr == attr);
	}
}

static void nla_accepts_and_parses(struct ktest *t)
{
	int off = 0;
	u32 v32 = 7;
	s8 s8v = -5;
	put(&off, A_U32, &v32, 4);
	put(&off, A_STR, "abc", 4); /* "abc" plus its NUL fits len 3 */
	put(&off, A_FLAG, nullptr, 0);
	struct nlattr *second = put(&off, A_S8R, &s8v, 1);
	s8v = 5;
	struct nlattr *last = put(&off, A_S8R, &s8v, 1);
	put(&off, A_NEST | NLA_F_NESTED, nullptr, 0);
	u8 bf[8] = { 0x1, 0, 0, 0, 0x3, 0, 0, 0 };
	put(&off, A_BF, bf, 8);
	u8 u32long[8] = { 1, 0, 0, 0, 0, 0, 0, 0 };
	put(&off, A_U32, u32long, 8); /* a warning only in a liberal parse */
	put(&off, 60, nullptr, 0);    /* unknown types are skipped */

	struct nlattr *tb[A_MAX + 1];
	struct netlink_ext_ack ext = {};
	KASSERT_EQ(t, __nla_parse(tb, A_MAX, (struct nlattr *)msg, off, pol, NL_VALIDATE_LIBERAL, &ext), 0);
	KEXPECT_TRUE(t, tb[A_S8R] == last);
	KEXPECT_TRUE(t, tb[A_S8R] != second);
	KEXPECT_TRUE(t, tb[A_FLAG] != nullptr);
	KEXPECT_TRUE(t, tb[A_U8] == nullptr);
	KEXPECT_EQ(t, nla_get_u32(tb[A_U32]), 1u);
	KEXPECT_TRUE(t, nla_find((struct nlattr *)msg, off, A_STR) != nullptr);
	KEXPECT_TRUE(t, nla_find((struct nlattr *)msg, off, A_U8) == nullptr);

	/* Leftover bytes: only the trailing flag makes them an error. */
	int off2 = 0;
	put(&off2, A_U8, "x", 1);
	struct nlattr *cut = (struct nlattr *)(msg + off2);
	cut->nla_len = 3; /* shorter than a header: the walk stops */
	cut->nla_type = A_U8;
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)msg, off2 + 4, A_MAX, pol, 0, &ext), 0);
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)msg, off2 + 4, A_MAX, pol, NL_VALIDATE_TRAILING, &ext), -EINVAL);
	KEXPECT_STREQ(t, ext._msg, "bytes leftover after parsing attributes");
	cut->nla_len = 40; /* claims more than remains */
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)msg, off2 + 8, A_MAX, pol, NL_VALIDATE_TRAILING, nullptr), -EINVAL);

	/* Strict start type turns on strictness from that type on. */
	static const struct nla_policy pol2[3] = {
		[0] = NLA_POLICY_STRICT_START_TYPE(2),
		[1] = { .type = NLA_U8 },
		[2] = { .type = NLA_U8 },
	};
	int off3 = 0;
	put(&off3, 1, "ab", 2);
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)msg, off3, 2, pol2, 0, nullptr), 0);
	off3 = 0;
	put(&off3, 2, "ab", 2);
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)msg, off3, 2, pol2, 0, nullptr), -EINVAL);
}

/* A self-referencing policy nested deeper than the limit is refused, not recursed into. */
static void nla_nesting_depth(struct ktest *t)
{
	static u8 deep[256] __aligned(4);
	const int levels = 40;
	/* Level k's header at 4*k, each containing the rest. */
	for (int k = 0; k < levels; k++) {
		struct nlattr *n = (struct nlattr *)(deep + 4 * k);
		n->nla_len = (u16)(4 * (levels - k) + 4);
		n->nla_type = 2 | NLA_F_NESTED;
	}
	struct nlattr *leaf = (struct nlattr *)(deep + 4 * levels);
	leaf->nla_len = 4;
	leaf->nla_type = 1;
	leaf->nla_len = 6;
	deep[4 * levels + 4] = 1;
	deep[4 * levels + 5] = 0;
	/* Fix the outer lengths for the 8-byte leaf. */
	for (int k = 0; k < levels; k++)
		((struct nlattr *)(deep + 4 * k))->nla_len = (u16)(4 * (levels - k) + 6);
	struct netlink_ext_ack ext = {};
	int len = 4 * levels + 8;
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)deep, len, 2, inner_policy, 0, &ext), -EINVAL);
	KEXPECT_STREQ(t, ext._msg, "allowed policy recursion depth exceeded");
	/* A few levels are fine. */
	KEXPECT_EQ(t, __nla_validate((struct nlattr *)(deep + 4 * (levels - 3)), 3 * 4 + 8, 2,
				     inner_policy, 0, nullptr), 0);
}

static void nla_accessors_and_building(struct ktest *t)
{
	int off = 0;
	struct nlattr *s = put(&off, A_STR, "0123456789", 10);
	char small[4];
	KEXPECT_EQ(t, nla_strlcpy(small, s, sizeof(small)), (ssize_t)10);
	KEXPECT_STREQ(t, small, "012");
	struct nlattr *z = put(&off, A_STR, "abc\0\0\0", 6);
	KEXPECT_EQ(t, nla_strcmp(z, "abc"), 0);
	KEXPECT_NE(t, nla_strcmp(z, "abd"), 0);
	KEXPECT_EQ(t, nla_memcmp(s, "0123456789", 10), 0);
	KEXPECT_LT(t, nla_memcmp(s, "0123456789ab", 12), 0);
	u8 buf[16];
	memset(buf, 0xee, sizeof(buf));
	KEXPECT_EQ(t, nla_memcpy(buf, z, 16), 6);
	KEXPECT_TRUE(t, !memchr_inv(buf + 6, 0, 10));

	static const struct nla_policy lp[3] = { [0] = { .type = NLA_U32 },
						  [1] = { .type = NLA_STRING, .len = 16 },
						  [2] = { .type = NLA_FLAG } };
	KEXPECT_EQ(t, nla_policy_len(lp, 3), 28);

	/* Building into a bounded buffer: padding is zero, overflow is -EMSGSIZE. */
	static u8 out[32];
	memset(out, 0xcc, sizeof(out));
	struct nla_buf nb;
	nla_buf_init(&nb, out, 20);
	KEXPECT_EQ(t, nla_put(&nb, 3, 5, "hello"), 0);
	KEXPECT_EQ(t, nla_buf_len(&nb), 12u);
	KEXPECT_EQ(t, out[9], (u8)0);
	KEXPECT_EQ(t, out[11], (u8)0);
	KEXPECT_EQ(t, nla_put_u32(&nb, 4, 0x11223344), 0);
	KEXPECT_EQ(t, nla_put_flag(&nb, 5), -EMSGSIZE);
	KEXPECT_EQ(t, nla_buf_len(&nb), 20u);
	KEXPECT_EQ(t, out[20], (u8)0xcc);
	struct nlattr *first = (struct nlattr *)out;
	KEXPECT_EQ(t, first->nla_len, (u16)9);
	KEXPECT_EQ(t, nla_get_u32(nla_find(first, 20, 4)), 0x11223344u);
	KEXPECT_EQ(t, nla_append(&nb, 1, "x"), -EMSGSIZE);
	KEXPECT_TRUE(t, nla_reserve(&nb, 1, 0) == nullptr);
}

KTEST_SUITE(nlattr, KTEST_CASE(nla_policy_table), KTEST_CASE(nla_accepts_and_parses),
	    KTEST_CASE(nla_nesting_depth), KTEST_CASE(nla_accessors_and_building));
