/* Scripts: a file starting with "#!" runs the interpreter named on its first line. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/binfmts.h>
#include <quarn/init.h>
#include <quarn/fs.h>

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

static int load_script(struct quarn_binprm *bprm)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;
	/* The interpreter could not open the script through a name that is gone after exec. */
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	char *i_name, *i_arg;
	int retval = parse_script_line(bprm->buf, BINPRM_BUF_SIZE, &i_name, &i_arg);
	if (retval)
		return retval;

	/* Pushed top down: interpreter, its argument, the script, then the caller's argv[1..]. */
	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		const char *a = i_arg;
		retval = copy_strings_kernel(1, &a, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	{
		const char *n = i_name;
		retval = copy_strings_kernel(1, &n, bprm);
		if (retval)
			return retval;
	}
	bprm->argc++;
	retval = bprm_change_interp(i_name, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

static struct quarn_binfmt script_format = {
	.lh = {},
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

static int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);
