/* UUID and GUID text validation, parsing (byte orders), printing and generation. */
#include <quarn/ktest.h>
#include <quarn/uuid.h>
#include <quarn/string.h>

static void uuid_validation(struct ktest *t)
{
	static const struct {
		const char *text;
		bool valid;
	} cases[] = {
		{ "00112233-4455-6677-8899-aabbccddeeff", true },
		{ "00112233-4455-6677-8899-AABBCCDDEEFF", true },
		{ "00112233-4455-6677-8899-aabbccddeefG", false },
		{ "0011223-34455-6677-8899-aabbccddeeff", false }, /* "-" elsewhere */
		{ "00112233-4455-6677-8899aaabbccddeeff", false },
		{ "00112233-4455-6677-8899-aabbccddeef", false },  /* one digit short */
		{ "00112233_4455_6677_8899_aabbccddeeff", false },
		{ "", false },
		/* Only the first 36 characters are looked at. */
		{ "00112233-4455-6677-8899-aabbccddeeff\n", true },
	};

	for (const auto &c : cases)
		if (uuid_is_valid(c.text) != c.valid)
			ktest_fail(t, __FILE__, __LINE__, "uuid_is_valid(\"%s\") != %d", c.text,
				   c.valid);
}

static void uuid_parse_orders(struct ktest *t)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	static const u8 as_guid[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
					0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	static const u8 as_uuid[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
					0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	guid_t g;
	uuid_t u;

	KASSERT_EQ(t, guid_parse(text, &g), 0);
	KEXPECT_MEMEQ(t, g.b, as_guid, 16);
	KASSERT_EQ(t, uuid_parse(text, &u), 0);
	KEXPECT_MEMEQ(t, u.b, as_uuid, 16);

	/* The initialiser macros agree with the parsers. */
	guid_t gi = GUID_INIT(0x00112233, 0x4455, 0x6677, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
			      0xff);
	uuid_t ui = UUID_INIT(0x00112233, 0x4455, 0x6677, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
			      0xff);
	KEXPECT_TRUE(t, guid_equal(&g, &gi));
	KEXPECT_TRUE(t, uuid_equal(&u, &ui));

	/* A bad text stores nothing. */
	memset(&u, 0x5a, sizeof(u));
	KEXPECT_EQ(t, uuid_parse("00112233-4455-6677-8899-aabbccddeefg", &u), -EINVAL);
	KEXPECT_EQ(t, u.b[0], 0x5a);
	KEXPECT_EQ(t, guid_parse("not a uuid", &g), -EINVAL);

	/* Printing the parsed bytes gives the text back (%pUl / %pUb). */
	char buf[40];
	snprintf(buf, sizeof(buf), "%pUl", &g);
	KEXPECT_STREQ(t, buf, text);
	snprintf(buf, sizeof(buf), "%pUb", &ui);
	KEXPECT_STREQ(t, buf, text);

	KEXPECT_TRUE(t, uuid_is_null(&uuid_null));
	KEXPECT_FALSE(t, uuid_is_null(&ui));
	KEXPECT_TRUE(t, guid_is_null(&guid_null));
}

/*
 * Generated identifiers: each of a batch differs from all others, every bit outside the version
 * and variant fields takes both values across the batch (a generator fed constant or zero bytes
 * fails here), the version (4) and variant (10b) bits sit where the byte order puts them, and
 * the text form shows them as the version digit and one of 8, 9, a, b.
 */
enum gen_kind { GEN_RANDOM_UUID, GEN_UUID, GEN_GUID };

static void generate_one(enum gen_kind kind, u8 out[16])
{
	switch (kind) {
	case GEN_RANDOM_UUID:
		generate_random_uuid(out);
		break;
	case GEN_UUID: {
		uuid_t u;
		uuid_gen(&u);
		memcpy(out, u.b, 16);
		break;
	}
	case GEN_GUID: {
		guid_t g;
		guid_gen(&g);
		memcpy(out, g.b, 16);
		break;
	}
	}
}

static void uuid_generation(struct ktest *t)
{
	static constexpr int BATCH = 32;
	static const struct {
		const char *name;
		enum gen_kind kind;
		unsigned int version_byte;
	} cases[] = {
		{ "generate_random_uuid", GEN_RANDOM_UUID, 6 },
		{ "uuid_gen", GEN_UUID, 6 },
		{ "guid_gen", GEN_GUID, 7 },
	};
	static u8 ids[BATCH][16];

	for (const auto &c : cases) {
		u8 fixed[16] = {};
		u8 varied[16] = {};

		fixed[c.version_byte] = 0xf0;
		fixed[8] = 0xc0;
		for (int i = 0; i < BATCH; i++) {
			memset(ids[i], i & 1 ? 0xff : 0x00, 16);
			generate_one(c.kind, ids[i]);
		}
		int equal_pairs = 0;
		for (int i = 0; i < BATCH; i++) {
			if ((ids[i][c.version_byte] & 0xf0) != 0x40 || (ids[i][8] & 0xc0) != 0x80)
				ktest_fail(t, __FILE__, __LINE__, "%s: id %d has version byte %02x, variant byte %02x",
					   c.name, i, ids[i][c.version_byte], ids[i][8]);
			for (int j = 0; j < i; j++)
				equal_pairs += !memcmp(ids[i], ids[j], 16);
			for (int k = 0; k < 16; k++)
				varied[k] |= ids[i][k] ^ ids[0][k];
		}
		if (equal_pairs)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d equal pairs among %d ids", c.name, equal_pairs,
				   BATCH);
		for (int k = 0; k < 16; k++)
			if ((varied[k] | fixed[k]) != 0xff)
				ktest_fail(t, __FILE__, __LINE__, "%s: byte %d never varied in bits %02x over %d ids",
					   c.name, k, (u8)~(varied[k] | fixed[k]), BATCH);

		char text[UUID_STRING_LEN + 2];
		if (c.kind == GEN_GUID)
			snprintf(text, sizeof(text), "%pUl", ids[BATCH - 1]);
		else
			snprintf(text, sizeof(text), "%pUb", ids[BATCH - 1]);
		if (strlen(text) != UUID_STRING_LEN || !uuid_is_valid(text) || text[14] != '4' ||
		    !strchr("89ab", text[19]))
			ktest_fail(t, __FILE__, __LINE__, "%s: text form \"%s\"", c.name, text);
	}
}

KTEST_SUITE(uuid,
	    KTEST_CASE(uuid_validation),
	    KTEST_CASE(uuid_parse_orders),
	    KTEST_CASE(uuid_generation));
