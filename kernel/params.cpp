/* Typed parameters: parsing the command line into them and the standard value types. */
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/string.h>

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 level_min, s16 level_max, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	return nullptr;
}

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	return kstrtobool(val ? val : "1", (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
	.free = nullptr,
};
