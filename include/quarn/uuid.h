/*
 * UUIDs and GUIDs: 16 bytes each. A GUID stores its first three fields (4, 2 and 2 bytes)
 * little-endian, a UUID stores every field big-endian; the text form is the same.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/string.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

#define GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                      \
	((guid_t){ { (u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),       \
		     (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff),         \
		     (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5), \
		     (d6), (d7) } })

#define UUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                      \
	((uuid_t){ { (u8)(((a) >> 24) & 0xff), (u8)(((a) >> 16) & 0xff), (u8)(((a) >> 8) & 0xff), \
		     (u8)((a) & 0xff), (u8)(((b) >> 8) & 0xff), (u8)((b) & 0xff),                 \
		     (u8)(((c) >> 8) & 0xff), (u8)((c) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5), \
		     (d6), (d7) } })

extern const guid_t guid_null;
extern const uuid_t uuid_null;
/* Byte position of each text digit pair, in text order. */
extern const u8 guid_index[16];
extern const u8 uuid_index[16];

static inline bool guid_equal(const guid_t *u1, const guid_t *u2)
{
	return memcmp(u1, u2, sizeof(guid_t)) == 0;
}
static inline void guid_copy(guid_t *dst, const guid_t *src)
{
	memcpy(dst, src, sizeof(guid_t));
}
static inline bool guid_is_null(const guid_t *guid)
{
	return guid_equal(guid, &guid_null);
}
static inline bool uuid_equal(const uuid_t *u1, const uuid_t *u2)
{
	return memcmp(u1, u2, sizeof(uuid_t)) == 0;
}
static inline void uuid_copy(uuid_t *dst, const uuid_t *src)
{
	memcpy(dst, src, sizeof(uuid_t));
}
static inline bool uuid_is_null(const uuid_t *uuid)
{
	return uuid_equal(uuid, &uuid_null);
}

/* Version 4 from the random-number service (fit for identifiers that must not be guessed). */
void generate_random_uuid(unsigned char uuid[16]);
/* Version 4 from the fast pseudo-random generator (not for secrets). */
void guid_gen(guid_t *u);
void uuid_gen(uuid_t *u);

/* Hexadecimal digits with "-" at positions 8, 13, 18 and 23 of the first 36 characters. */
[[nodiscard]] bool uuid_is_valid(const char *uuid);
/* 0, or -EINVAL for a text that is not a valid UUID (nothing stored then). */
[[nodiscard]] int guid_parse(const char *uuid, guid_t *u);
[[nodiscard]] int uuid_parse(const char *uuid, uuid_t *u);
