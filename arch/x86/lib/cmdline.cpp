/* Scanners of the raw command line for early code that runs before the option parser. */
#include <quarn/init.h>
#include <asm/cmdline.h>

/* These scanners treat every control character and the blank as white space. */
static constexpr bool cmdline_myisspace(u8 c)
{
	return c <= ' ';
}

/*
 * The 1-based position of the first whole-word occurrence of `option` in the first
 * COMMAND_LINE_SIZE characters, 0 when absent, -1 without a command line.
 */
int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	const char *opptr = nullptr;
	int pos = 0, wstart = 0;

	if (!cmdline)
		return -1;

	while (pos < COMMAND_LINE_SIZE) {
		u8 c = (u8)*cmdline++;
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (cmdline_myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				/* The whole option matched: it counts only as a whole word. */
				if (!c || cmdline_myisspace(c))
					return wstart;
				state = st_wordskip;
				break;
			}
			if (!c)
				return 0;
			if (c == (u8)*opptr) {
				opptr++;
				break;
			}
			/* A mismatch: this character may already end the word. */
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (!c)
				return 0;
			if (cmdline_myisspace(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

/*
 * Copy the value of the last "option=value" into `buffer` (at most bufsize - 1 characters and a
 * terminator). Returns the value's full length, also when it was cut, or -1 when absent.
 */
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;
	const char *opptr = nullptr;
	char *bufptr = buffer;
	int len = -1, pos = 0;

	if (!cmdline)
		return -1;

	while (pos++ < COMMAND_LINE_SIZE) {
		u8 c = (u8)*cmdline++;
		if (!c)
			break;

		switch (state) {
		case st_wordstart:
			if (cmdline_myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				/* A later occurrence restarts the copy: the last one wins. */
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
				break;
			}
			if (*opptr && c == (u8)*opptr) {
				opptr++;
				break;
			}
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (cmdline_myisspace(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (cmdline_myisspace(c)) {
				state = st_wordstart;
			} else {
				if (++len < bufsize)
					*bufptr++ = (char)c;
			}
			break;
		}
	}
	if (bufsize > 0)
		*bufptr = '\0';
	return len;
}
