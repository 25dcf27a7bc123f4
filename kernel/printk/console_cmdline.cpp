/*
 * Console selection from the command line: the console= entries, the preferred console, and the
 * options that change how consoles print (console_msg_format, keep_bootcon, no_console_suspend).
 */
#define pr_fmt(fmt) "printk: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include "internal.h"

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
int console_set_on_cmdline;
int console_msg_format = MSG_FORMAT_DEFAULT;
int keep_bootcon;

int __add_preferred_console(struct console_cmdline *table, int *preferred, const char *name, int idx,
			    char *options)
{
	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES && table[i].name[0]; i++) {
		if (!strcmp(table[i].name, name) && table[i].index == idx) {
			*preferred = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	*preferred = i;
	strlcpy(table[i].name, name, sizeof(table[i].name));
	table[i].options = options;
	table[i].index = idx;
	return 0;
}

/* The options of an entry point into str, which is cut at the first comma. */
void console_cmdline_parse(struct console_cmdline *table, int *preferred, char *str)
{
	/* "ttyS" plus at most 15 characters of the value. */
	char buf[sizeof(table[0].name) + 4];

	if (str[0] == '\0' || !strcmp(str, "null")) {
		__add_preferred_console(table, preferred, "ttynull", 0, nullptr);
		return;
	}

	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = '\0';

	char *options = strchr(str, ',');
	if (options)
		*(options++) = '\0';

	char *s;
	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = '\0';

	__add_preferred_console(table, preferred, buf, idx, options);
}

static int __init console_setup(char *str)
{
	console_cmdline_parse(console_cmdline, &preferred_console, str);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

int add_preferred_console(const char *name, int idx, char *options)
{
	return __add_preferred_console(console_cmdline, &preferred_console, name, idx, options);
}

static int __init console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (!strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init keep_bootcon_setup(char *str)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);
