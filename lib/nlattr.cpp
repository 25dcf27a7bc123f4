/*
 * Netlink attribute streams: validation against a policy (length rules, strings, nesting,
 * bit fields, integer ranges, custom checks) with extended-ack messages, parsing into a table
 * by type, and the payload accessors.
 */
#include <quarn/netlink.h>
#include <quarn/bug.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#if __has_include(<quarn/slab.h>)
#include <quarn/slab.h>
#define NLA_HAVE_KMALLOC 1
#endif

/* Exact payload lengths of the fixed-size classes (0: none). */
static constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1,  [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 0, [NLA_NESTED] = 0,
	[NLA_NESTED_ARRAY] = 0, [NLA_NUL_STRING] = 0, [NLA_BINARY] = 0,
	[NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8,
};

/* Minimum payload lengths. */
static constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1, [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 8, [NLA_NESTED] = 4,
	[NLA_NESTED_ARRAY] = 0, [NLA_NUL_STRING] = 0, [NLA_BINARY] = 0,
	[NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8,
};

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
				const struct nla_policy *policy, unsigned int validate,
				struct netlink_ext_ack *extack, struct nlattr **tb,
				unsigned int depth);

static int validate_nla_bitfield32(const struct nlattr *nla, const u32 *valid_flags_mask)
{
	struct nla_bitfield32 bf32;
	memcpy(&bf32, nla_data(nla), sizeof(bf32));
	if (!valid_flags_mask)
		return -EINVAL;
	/* Disallow selectors or values with bits outside the allowed set. */
	if (bf32.selector & ~*valid_flags_mask)
		return -EINVAL;
	if (bf32.value & ~(bf32.selector & *valid_flags_mask))
		return -EINVAL;
	return 0;
}

static int nla_validate_array(const struct nlattr *head, int len, int maxtype,
			      const struct nla_policy *policy, struct netlink_ext_ack *extack,
			      unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		int ret;
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR(extack, entry, "Array element too short");
			return -ERANGE;
		}
		ret = __nla_validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry),
					   maxtype, policy, validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

static int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
				  struct netlink_ext_ack *extack)
{
	bool validate_min = pt->validation_type == NLA_VALIDATE_MIN ||
			    pt->validation_type == NLA_VALIDATE_RANGE;
	bool validate_max = pt->validation_type == NLA_VALIDATE_MAX ||
			    pt->validation_type == NLA_VALIDATE_RANGE;
	s64 value;

	switch (pt->type) {
	case NLA_U8: value = nla_get_u8(nla); break;
	case NLA_U16: value = nla_get_u16(nla); break;
	case NLA_U32: value = nla_get_u32(nla); break;
	case NLA_S8: value = nla_get_s8(nla); break;
	case NLA_S16: value = nla_get_s16(nla); break;
	case NLA_S32: value = nla_get_s32(nla); break;
	case NLA_S64: value = nla_get_s64(nla); break;
	case NLA_U64: {
		/* Compared unsigned: a u64 above 2^63 must not pass as negative. */
		u64 v = nla_get_u64(nla);
		if ((validate_min && v < (u64)(s64)pt->min) || (validate_max && v > (u64)(s64)pt->max)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "integer out of range");
			return -ERANGE;
		}
		return 0;
	}
	default:
		WARN_ON(1);
		return -EINVAL;
	}
	if ((validate_min && value < pt->min) || (validate_max && value > pt->max)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
			unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
	static DEFINE_RATELIMIT_STATE(len_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	u16 strict_start_type = policy[0].strict_start_type;
	const struct nla_policy *pt;
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
	int err = -ERANGE;

	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;
	if (type <= 0 || type > maxtype)
		return 0;

	pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);

	if ((nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) ||
	    (pt->type == NLA_EXACT_LEN_WARN && attrlen != pt->len)) {
		if (__ratelimit(&len_rs))
			pr_warn("netlink: '%s': attribute type %d has an invalid length.\n",
				current->comm, type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) &&
		    !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY &&
		    pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_EXACT_LEN:
		if (attrlen != pt->len)
			goto out_err;
		break;

	case NLA_REJECT:
		if (extack && pt->validation_data) {
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = (const char *)pt->validation_data;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(struct nla_bitfield32))
			goto out_err;
		err = validate_nla_bitfield32(nla, (const u32 *)pt->validation_data);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		if (pt->len)
			minlen = min(attrlen, pt->len + 1);
		else
			minlen = attrlen;
		if (!minlen || memchr(nla_data(nla), '\0', (size_t)minlen) == nullptr) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];

	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			char *buf = (char *)nla_data(nla);
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		/* An empty nested attribute is a way to say "nothing". */
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->validation_data) {
			err = __nla_validate_parse((const struct nlattr *)nla_data(nla), nla_len(nla),
						   pt->len, (const struct nla_policy *)pt->validation_data,
						   validate, extack, nullptr, depth + 1);
			if (err < 0)
				return err; /* the inner message and attribute stay */
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->validation_data) {
			err = nla_validate_array((const struct nlattr *)nla_data(nla), nla_len(nla),
						 pt->len, (const struct nla_policy *)pt->validation_data,
						 extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		[[fallthrough]];
	case NLA_MIN_LEN:
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		if (pt->len)
			minlen = pt->len;
		else
			minlen = nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			goto out_err;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = nla_validate_int_range(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}
	return 0;

out_err:
	NL_SET_ERR_MSG_ATTR(extack, nla, "Attribute failed policy validation");
	return err;
}

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
				const struct nla_policy *policy, unsigned int validate,
				struct netlink_ext_ack *extack, struct nlattr **tb,
				unsigned int depth)
{
	static DEFINE_RATELIMIT_STATE(leftover_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	const struct nlattr *nla;
	int rem;

	if (depth >= NLA_MAX_NEST_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		u16 type = (u16)nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	if (unlikely(rem > 0)) {
		if (__ratelimit(&leftover_rs))
			pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
				rem, current->comm);
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate,
		struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const struct nla_policy *p, int n)
{
	int i, len = 0;
	for (i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

ssize_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = (size_t)nla_len(nla);
	char *src = (char *)nla_data(nla);

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = (srclen >= dstsize) ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return (ssize_t)srclen;
}

#ifdef NLA_HAVE_KMALLOC
char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = (size_t)nla_len(nla);
	char *src = (char *)nla_data(nla), *dst;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	dst = (char *)kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}
#endif

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min(count, nla_len(src));
	memcpy(dest, nla_data(src), (size_t)minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, (size_t)(count - minlen));
	return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = nla_len(nla);
	char *buf = (char *)nla_data(nla);
	int attrlen = len;
	int d;

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	d = attrlen - (int)strlen(str);
	if (d == 0)
		d = memcmp(nla_data(nla), str, strlen(str));
	return d;
}
