/* Option-string parsers: splitting the command line, integer lists and ranges, sizes. */
#include <quarn/kernel.h>
#include <quarn/string.h>

/* White space that separates options: blank, tab, newline, vertical tab, form feed, return. */
static constexpr bool cmdline_isspace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static char *cmdline_skip_spaces(char *s)
{
	while (cmdline_isspace(*s))
		s++;
	return s;
}

/*
 * Cut the next option out of `args` (leading white space already skipped): `param` is the name,
 * `val` the text after the first "=" that is not the first character (NULL without one). Double
 * quotes group white space; a quote opening the option or its value is removed with the quote
 * that ends the option. Returns the rest, white space skipped. Never reads past the terminator.
 */
extern "C" char *next_arg(char *args, char **param, char **val)
{
	size_t i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (cmdline_isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		/* A quoted value: drop the opening quote and the closing one, if the option ends so. */
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return cmdline_skip_spaces(next);
}

/*
 * Read one integer (base auto-detected) at *str. 0: none here (or no text), *str unchanged;
 * 1: an integer, *str after it; 2: followed by ",", *str after the comma; 3: followed by "-",
 * *str at the hyphen.
 */
extern "C" int get_option(char **str, int *pint)
{
	char *cur = *str;

	if (!cur || !*cur)
		return 0;
	long v = simple_strtol(cur, str, 0);
	if (cur == *str)
		return 0;
	*pint = (int)v;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

/*
 * Read up to nints - 1 integers separated by commas, with ranges a-b, into ints[1]...; ints[0]
 * receives how many were stored. A range that does not fit is cut at the end of the array, and
 * the count is what was actually stored, so ints[0] never exceeds nints - 1.
 */
extern "C" char *get_options(const char *str, int nints, int *ints)
{
	char *s = (char *)str;
	int i = 1;

	while (i < nints) {
		int res = get_option(&s, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			int a = ints[i];
			s++; /* the hyphen */
			long b = simple_strtol(s, nullptr, 0);
			long count = b - a;
			if (count < 0)
				break;
			long stored = 0;
			for (long v = a; v < b && stored < nints - i; v++)
				ints[i + stored++] = (int)v;
			i += (int)stored;
			/* Out of room: the rest of the range (and the list) does not fit. */
			if (stored < count)
				break;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	if (nints > 0)
		ints[0] = i - 1;
	return s;
}

/*
 * A size: a number (base auto-detected) with an optional K, M, G, T, P or E suffix (either
 * case) for 2^10 ... 2^60. *retptr (if given) points after the number and suffix.
 */
extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned shift = 0;

	switch (*endptr) {
	case 'E': case 'e': shift = 60; break;
	case 'P': case 'p': shift = 50; break;
	case 'T': case 't': shift = 40; break;
	case 'G': case 'g': shift = 30; break;
	case 'M': case 'm': shift = 20; break;
	case 'K': case 'k': shift = 10; break;
	default: break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

/* True when `option` is one whole item of the comma-separated list `str`. */
extern "C" bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len) && (str[len] == '\0' || str[len] == ','))
			return true;
		const char *comma = strchr(str, ',');
		if (!comma)
			break;
		str = comma + 1;
	}
	return false;
}
