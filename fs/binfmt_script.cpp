/* Scripts: a file starting with "#!" runs the interpreter named on its first line. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/binfmts.h>

static bool spacetab(char c) { return c == ' ' || c == '\t'; }
static bool tabspc_or_nul(char c) { return c == ' ' || c == '\t' || c == '\0'; }

/*
 * The line runs from byte 2 to the first newline. Without a newline it is accepted only when
 * the interpreter name cannot have been cut: some separator or zero byte follows the blanks
 * after "#!" within the buffer; the line then ends at the last byte, which becomes a zero.
 */
int parse_script_line(char *buf, size_t size, char **name, char **arg)
{
	if (size < 3 || buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	char *end = buf + size - 1;
	char *cp = (char *)memchr(buf, '\n', size);
	if (!cp) {
		char *p = buf + 2;
		while (p <= end && spacetab(*p))
			p++;
		while (p <= end && !tabspc_or_nul(*p))
			p++;
		if (p > end)
			return -ENOEXEC;
		cp = end;
	}
	*cp = '\0';
	while (cp > buf + 2) {
		cp--;
		if (!spacetab(*cp))
			break;
		*cp = '\0';
	}
	char *p = buf + 2;
	while (spacetab(*p))
		p++;
	if (*p == '\0')
		return -ENOEXEC;
	*name = p;
	*arg = nullptr;
	while (*p && !spacetab(*p))
		p++;
	while (spacetab(*p))
		*p++ = '\0';
	if (*p)
		*arg = p;
	return 0;
}
