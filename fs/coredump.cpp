/* Core dumps: the core-name expansion and the writers the formats use. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/coredump.h>

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
/* A hint only: read and raised without a lock. */
unsigned int core_name_size = CORENAME_MAX_SIZE;

int expand_corename(struct core_name *cn, int size)
{
	char *corename = (char *)krealloc(cn->corename, size, GFP_KERNEL);
	if (!corename)
		return -ENOMEM;
	if ((unsigned int)size > core_name_size)
		core_name_size = size;
	cn->size = (int)ksize(corename);
	cn->corename = corename;
	return 0;
}

int cn_vprintf(struct core_name *cn, const char *fmt, va_list args)
{
	for (;;) {
		int free = cn->size - cn->used;
		va_list copy;
		va_copy(copy, args);
		int need = vsnprintf(cn->corename + cn->used, free, fmt, copy);
		va_end(copy);
		if (need < free) {
			cn->used += need;
			return 0;
		}
		if (expand_corename(cn, cn->size + need - free + 1))
			return -ENOMEM;
	}
}

int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = cn_vprintf(cn, fmt, args);
	va_end(args);
	return ret;
}

int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list args;
	va_start(args, fmt);
	int ret = cn_vprintf(cn, fmt, args);
	va_end(args);
	if (ret)
		return ret;
	char *s = cn->corename + cur;
	/* A component "." or ".." would walk the directory tree. */
	if (!strcmp(s, ".") || !strcmp(s, ".."))
		s[0] = '!';
	else if (cn->used == cur)
		ret = cn_printf(cn, "%s", "!");
	for (s = cn->corename + cur; *s; s++)
		if (*s == '/')
			*s = '!';
	return ret;
}

/* The ELF core writer is not built: no process leaves a core file. */
int elf_core_dump(struct coredump_params *cprm)
{
	return 0;
}
