/* The kernel side of the host suites (see kernel_bridge.h); built with the kernel's flags. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/parser.h>
#include <quarn/glob.h>
#include <quarn/kstrtox.h>
#include "kernel_bridge.h"

const int host_EINVAL = EINVAL, host_ERANGE = ERANGE;

/* The kernel's own copy routines stay in the kernel: only the C library's are linked here. */
static void host_copy_text(char *dest, const char *text, size_t size)
{
	size_t n = min(strlen(text), size - 1);
	memcpy(dest, text, n);
	dest[n] = '\0';
}

static const struct match_token host_options[] = {
	{ 1, "uid=%u" }, { 2, "mode=%o" }, { 3, "name=%s" }, { 4, "size=%x" }, { 5, "ro" }, { 6, nullptr },
};

int host_match_option(const char *text, char *arg, unsigned long argsz)
{
	char copy[128];
	substring_t args[MAX_OPT_ARGS];

	host_copy_text(copy, text, sizeof(copy));
	int token = match_token(copy, host_options, args);
	arg[0] = '\0';
	if (token >= 1 && token <= 4)
		match_strlcpy(arg, &args[0], argsz);
	return token;
}

int host_match_number(const char *text, int base, int *out)
{
	char copy[128];
	host_copy_text(copy, text, sizeof(copy));
	substring_t s = { copy, copy + strlen(copy) };
	if (base == 8)
		return match_octal(&s, out);
	if (base == 16)
		return match_hex(&s, out);
	return match_int(&s, out);
}

unsigned long host_match_strlcpy(const char *text, char *dest, unsigned long size)
{
	const substring_t s = { (char *)text, (char *)text + strlen(text) };
	return match_strlcpy(dest, &s, size);
}

bool host_match_wildcard(const char *pattern, const char *str)
{
	return match_wildcard(pattern, str);
}

bool host_glob_match(const char *pattern, const char *str)
{
	return glob_match(pattern, str);
}

int host_kstrtoull(const char *text, unsigned int base, unsigned long long *res)
{
	return kstrtoull(text, base, res);
}

int host_kstrtoint(const char *text, unsigned int base, int *res)
{
	return kstrtoint(text, base, res);
}
