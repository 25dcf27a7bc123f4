/* Shell-style pattern matching with classes and escapes, backtracking to the last "*" only. */
#include <quarn/kernel.h>
#include <quarn/glob.h>

/*
 * One level of backtracking is enough: a later "*" can absorb anything an earlier one could,
 * so on a mismatch only the most recent "*" needs to try one more character.
 */
bool __pure glob_match(const char *pat, const char *str)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str; /* "*" may match nothing: retry c against what follows */
			break;
		case '[': {
			bool match = false, inverted = (*pat == '!');
			const char *cls = pat + inverted;
			unsigned char a = *cls++;

			/* A class never matches the end of the string, not even an inverted one. */
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal; /* no closing "]": the "[" is an ordinary character */
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = *cls++) != ']');

			if (c == '\0' || match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
