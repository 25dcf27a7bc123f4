/* Boot options: the early pass and the callbacks for options no typed parameter claims. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/params.h>
#include <quarn/string.h>

const char *panic_later, *panic_param;

void __init parse_early_param(void)
{
}

int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	return 0;
}

int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	return 0;
}

int __init repair_env_string(char *param, char *val, const char *unused, void *arg)
{
	return 0;
}

bool initcall_blacklisted(int (*fn)(void))
{
	return false;
}

void initcall_debug_enable(void)
{
}

void initcall_debug_start(int (*fn)(void))
{
}

void initcall_debug_finish(int (*fn)(void), int ret)
{
}
