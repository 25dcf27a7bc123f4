/* The Latin-1 character-class table behind isdigit, isspace, isprint and friends. */
#include <quarn/ctype.h>

namespace {
constexpr unsigned char ctype_class(unsigned c)
{
	if (c >= '0' && c <= '9')
		return _D;
	if (c >= 'A' && c <= 'F')
		return _U | _X;
	if (c >= 'G' && c <= 'Z')
		return _U;
	if (c >= 'a' && c <= 'f')
		return _L | _X;
	if (c >= 'g' && c <= 'z')
		return _L;
	if (c == ' ')
		return _S | _SP;
	if (c >= '\t' && c <= '\r')
		return _C | _S;
	if (c < 0x20 || c == 0x7f)
		return _C;
	if (c < 0x7f)
		return _P;
	if (c < 0xa0)
		return 0; /* the C1 control range has no class */
	if (c == 0xa0)
		return _S | _SP;
	if (c < 0xc0 || c == 0xd7 || c == 0xf7)
		return _P; /* Latin-1 symbols, multiplication and division signs */
	if (c < 0xdf)
		return _U;
	return _L; /* 0xdf (sharp s) and 0xe0..0xff */
}

struct ctype_table {
	unsigned char v[256];
};

constexpr ctype_table make_ctype()
{
	ctype_table t{};
	for (unsigned c = 0; c < 256; c++)
		t.v[c] = ctype_class(c);
	return t;
}

constexpr ctype_table ctype_built = make_ctype();
static_assert(ctype_built.v[0xa0] == (_S | _SP));
static_assert(ctype_built.v['\n'] == (_C | _S));
}

extern "C" const unsigned char _ctype[256] = {
#define R8(b) ctype_built.v[b], ctype_built.v[b + 1], ctype_built.v[b + 2], ctype_built.v[b + 3], \
	ctype_built.v[b + 4], ctype_built.v[b + 5], ctype_built.v[b + 6], ctype_built.v[b + 7]
#define R64(b) R8(b), R8(b + 8), R8(b + 16), R8(b + 24), R8(b + 32), R8(b + 40), R8(b + 48), R8(b + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
};
