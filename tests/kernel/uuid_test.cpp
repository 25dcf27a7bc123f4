/* UUID and GUID text validation, parsing (byte orders), printing and generation. */
#include <quarn/ktest.h>
#include <quarn/uuid.h>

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

/* Version and variant bits land where each byte order puts them; the rest varies. */
static void uuid_generation(struct ktest *t)
{
	uuid_t a, b;
	guid_t g;
	unsigned char r[16];

	uuid_gen(&a);
	uuid_gen(&b);
	KEXPECT_EQ(t, a.b[6] & 0xf0, 0x40);
	KEXPECT_EQ(t, a.b[8] & 0xc0, 0x80);
	KEXPECT_FALSE(t, uuid_equal(&a, &b));

	char text[UUID_STRING_LEN + 1];
	snprintf(text, sizeof(text), "%pUb", &a);
	KEXPECT_TRUE(t, uuid_is_valid(text));
	KEXPECT_EQ(t, text[14], '4'); /* the version digit */

	guid_gen(&g);
	KEXPECT_EQ(t, g.b[7] & 0xf0, 0x40);
	KEXPECT_EQ(t, g.b[8] & 0xc0, 0x80);
	snprintf(text, sizeof(text), "%pUl", &g);
	KEXPECT_EQ(t, text[14], '4');

	memset(r, 0xff, sizeof(r));
	generate_random_uuid(r);
	KEXPECT_EQ(t, r[6] & 0xf0, 0x40);
	KEXPECT_EQ(t, r[8] & 0xc0, 0x80);
}

KTEST_SUITE(uuid,
	    KTEST_CASE(uuid_validation),
	    KTEST_CASE(uuid_parse_orders),
	    KTEST_CASE(uuid_generation));
