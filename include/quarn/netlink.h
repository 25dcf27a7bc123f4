/*
 * Netlink attributes: the type-length-value wire format, declarative policies, validation and
 * parsing of attribute streams with extended-acknowledgement messages, payload accessors, and
 * the helpers that append attributes at the tail of a message buffer.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/string.h>

/* Extended acknowledgement: why a message was refused and which attribute caused it. */
struct nlattr;
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	u8 cookie[20];
	u8 cookie_len;
};

#define NL_SET_ERR_MSG(extack, msg)                     \
	do {                                            \
		struct netlink_ext_ack *__extack = (extack); \
		if (__extack)                           \
			__extack->_msg = (msg);         \
	} while (0)

#define NL_SET_BAD_ATTR(extack, attr)                   \
	do {                                            \
		if ((extack))                           \
			(extack)->bad_attr = (attr);    \
	} while (0)

#define NL_SET_ERR_MSG_ATTR(extack, attr, msg)          \
	do {                                            \
		struct netlink_ext_ack *__extack = (extack); \
		if (__extack) {                         \
			__extack->_msg = (msg);         \
			__extack->bad_attr = (attr);    \
		}                                       \
	} while (0)

struct nlattr {
	u16 nla_len;
	u16 nla_type;
};

#define NLA_F_NESTED        (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK       ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO  4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN   ((int)NLA_ALIGN(sizeof(struct nlattr)))

struct nla_bitfield32 {
	u32 value;
	u32 selector;
};

enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_EXACT_LEN,
	NLA_EXACT_LEN_WARN,
	NLA_MIN_LEN,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_FUNCTION,
};

struct nla_policy {
	u8 type;
	u8 validation_type;
	u16 len;
	union {
		const void *validation_data;
		struct {
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
		u16 strict_start_type;
	};
};

/* Policy entries whose checks live in the union, built as constants. */
static constexpr struct nla_policy nla_policy_bounds(u8 type, u8 vtype, s16 min, s16 max)
{
	struct nla_policy p{};
	p.type = type;
	p.validation_type = vtype;
	p.min = min;
	p.max = max;
	return p;
}
static constexpr struct nla_policy nla_policy_strict_start(u16 type)
{
	struct nla_policy p{};
	p.strict_start_type = type;
	return p;
}
#define NLA_POLICY_RANGE(tp, _min, _max) nla_policy_bounds(tp, NLA_VALIDATE_RANGE, _min, _max)
#define NLA_POLICY_MIN(tp, _min)         nla_policy_bounds(tp, NLA_VALIDATE_MIN, _min, 0)
#define NLA_POLICY_MAX(tp, _max)         nla_policy_bounds(tp, NLA_VALIDATE_MAX, 0, _max)
#define NLA_POLICY_STRICT_START_TYPE(t)  nla_policy_strict_start(t)

#define NL_VALIDATE_LIBERAL      0
#define NL_VALIDATE_TRAILING     (1 << 0)
#define NL_VALIDATE_MAXTYPE      (1 << 1)
#define NL_VALIDATE_UNSPEC       (1 << 2)
#define NL_VALIDATE_STRICT_ATTRS (1 << 3)
#define NL_VALIDATE_NESTED       (1 << 4)
#define NL_VALIDATE_STRICT                                                            \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC |            \
	 NL_VALIDATE_STRICT_ATTRS | NL_VALIDATE_NESTED)

/* Nested policies deeper than this are refused: a policy that names itself must not recurse
 * without bound on a message built to exhaust the stack. */
#define NLA_MAX_NEST_DEPTH 16

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= (int)totlen;
	return (struct nlattr *)((char *)nla + totlen);
}
static inline bool nla_is_nested(const struct nlattr *nla) { return nla->nla_type & NLA_F_NESTED; }

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
	nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline u8 nla_get_u8(const struct nlattr *nla) { return *(u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { u16 v; memcpy(&v, nla_data(nla), 2); return v; }
static inline u32 nla_get_u32(const struct nlattr *nla) { u32 v; memcpy(&v, nla_data(nla), 4); return v; }
static inline u64 nla_get_u64(const struct nlattr *nla) { u64 v; memcpy(&v, nla_data(nla), 8); return v; }
static inline s8 nla_get_s8(const struct nlattr *nla) { return (s8)nla_get_u8(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return (s16)nla_get_u16(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return (s32)nla_get_u32(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return (s64)nla_get_u64(nla); }
static inline bool nla_get_flag(const struct nlattr *nla) { return !!nla; }

[[nodiscard]] int __nla_validate(const struct nlattr *head, int len, int maxtype,
				 const struct nla_policy *policy, unsigned int validate,
				 struct netlink_ext_ack *extack);
[[nodiscard]] int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			      const struct nla_policy *policy, unsigned int validate,
			      struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *p, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head,
				       int len, const struct nla_policy *policy,
				       struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_STRICT, extack);
}

/*
 * Building. Attributes are appended at the tail of a linear message buffer. Without socket
 * buffers, `nla_buf` is that buffer: any type with skb_tailroom() and skb_put() works
 * with the helpers below.
 */
struct nla_buf {
	unsigned char *head;
	unsigned char *tail;
	unsigned char *end;
};

static inline void nla_buf_init(struct nla_buf *b, void *mem, size_t size)
{
	b->head = b->tail = (unsigned char *)mem;
	b->end = b->head + size;
}
static inline unsigned int nla_buf_len(const struct nla_buf *b) { return (unsigned int)(b->tail - b->head); }
static inline int skb_tailroom(const struct nla_buf *b) { return (int)(b->end - b->tail); }
static inline void *skb_put(struct nla_buf *b, unsigned int len)
{
	void *p = b->tail;
	b->tail += len;
	return p;
}

template <typename Buf> struct nlattr *__nla_reserve(Buf *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
	return nla;
}

template <typename Buf> struct nlattr *nla_reserve(Buf *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

template <typename Buf> void *__nla_reserve_nohdr(Buf *skb, int attrlen)
{
	void *p = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));
	memset(p, 0, (size_t)NLA_ALIGN(attrlen));
	return p;
}

template <typename Buf> void *nla_reserve_nohdr(Buf *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

template <typename Buf> void __nla_put(Buf *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	memcpy(nla_data(nla), data, (size_t)attrlen);
}

template <typename Buf> [[nodiscard]] int nla_put(Buf *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

template <typename Buf> void __nla_put_nohdr(Buf *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	memcpy(start, data, (size_t)attrlen);
}

template <typename Buf> [[nodiscard]] int nla_put_nohdr(Buf *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

/* Unaligned 64-bit loads are cheap here, so no pad attribute is ever needed. */
template <typename Buf> struct nlattr *nla_reserve_64bit(Buf *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}
template <typename Buf> struct nlattr *__nla_reserve_64bit(Buf *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}
template <typename Buf>
[[nodiscard]] int nla_put_64bit(Buf *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}
template <typename Buf>
void __nla_put_64bit(Buf *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	__nla_put(skb, attrtype, attrlen, data);
}

template <typename Buf> [[nodiscard]] int nla_append(Buf *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, (unsigned int)attrlen), data, (size_t)attrlen);
	return 0;
}

template <typename Buf> [[nodiscard]] int nla_put_u8(Buf *skb, int attrtype, u8 value)
{
	return nla_put(skb, attrtype, sizeof(u8), &value);
}
template <typename Buf> [[nodiscard]] int nla_put_u16(Buf *skb, int attrtype, u16 value)
{
	return nla_put(skb, attrtype, sizeof(u16), &value);
}
template <typename Buf> [[nodiscard]] int nla_put_u32(Buf *skb, int attrtype, u32 value)
{
	return nla_put(skb, attrtype, sizeof(u32), &value);
}
template <typename Buf> [[nodiscard]] int nla_put_u64_64bit(Buf *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(u64), &value, padattr);
}
template <typename Buf> [[nodiscard]] int nla_put_string(Buf *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
template <typename Buf> [[nodiscard]] int nla_put_flag(Buf *skb, int attrtype)
{
	return nla_put(skb, attrtype, 0, nullptr);
}

/* Opens a nested attribute; nla_nest_end fixes its length once the members are in. */
template <typename Buf> struct nlattr *nla_nest_start(Buf *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb->tail;
	if (nla_put(skb, attrtype | NLA_F_NESTED, 0, nullptr) < 0)
		return nullptr;
	return start;
}
template <typename Buf> int nla_nest_end(Buf *skb, struct nlattr *start)
{
	start->nla_len = (u16)((unsigned char *)skb->tail - (unsigned char *)start);
	return (int)((unsigned char *)skb->tail - skb->head);
}
