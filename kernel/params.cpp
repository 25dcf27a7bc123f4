/* Typed parameters: parsing the command line into them and the standard value types. */
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <asm/page_types.h>
#include <asm/irqflags.h>

/*
 * param_lock serialises every write (and array/string read) of a built-in parameter: the
 * command-line passes and, later, writes through /sys/module. Loaded modules bring their own
 * parameter lock with the module loader, which is not built: every parameter is built in and
 * `mod` is always NULL. A plain spin lock serialises them, as no holder sleeps.
 */
static DEFINE_SPINLOCK(param_lock);

void kernel_param_lock(struct module *mod)
{
	spin_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod)
{
	spin_unlock(&param_lock);
}

/* Array elements and fixed strings may only be touched with the parameter lock held. */
static void check_kparam_locked(struct module *mod)
{
	BUG_ON(!spin_is_locked(&param_lock));
}

static constexpr char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

/* Equal over the first n characters, with "-" and "_" the same; true for n = 0. */
bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
		if (!a[i])
			break;
	}
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

/* Lockdown against module parameters comes with the security layer; nothing is locked yet. */
static bool params_locked_down(void)
{
	return false;
}

/* Refuse hardware parameters under lockdown; setting an unsafe one taints the kernel. */
bool param_check_unsafe(const struct kernel_param *kp)
{
	if ((kp->flags & KERNEL_PARAM_FL_HWPARAM) && params_locked_down())
		return false;
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	return true;
}

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
		     unsigned num_params, s16 min_level, s16 max_level, void *arg,
		     int (*handle_unknown)(char *param, char *val, const char *doing, void *arg))
{
	for (unsigned i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &params[i];
		if (!parameq(param, kp->name))
			continue;
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		if (!kp->ops->set)
			return -EPERM;
		pr_debug("handling %s with %p\n", param, (void *)kp->ops->set);
		int err;
		kernel_param_lock(kp->mod);
		if (param_check_unsafe(kp))
			err = kp->ops->set(val, kp);
		else
			err = -EPERM;
		kernel_param_unlock(kp->mod);
		return err;
	}

	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val);
		return handle_unknown(param, val, doing, arg);
	}

	pr_debug("Unknown argument '%s'\n", param);
	return -ENOENT;
}

/*
 * Options after a "--" belong to the first program. They are returned even when an earlier
 * option failed: that failure has been logged already, and dropping the program's arguments
 * because of it would lose them for good.
 */
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	if (*args)
		pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0)
			return args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		/* A positive result is a failure too; keep it an error pointer, never text. */
		err = ERR_PTR<char>(ret < 0 ? ret : -EINVAL);
	}
	return err;
}

/* --- integer types ---------------------------------------------------------------------- */

#define STANDARD_PARAM_DEF(name, type, format, convert, conv_type)                            \
	int param_set_##name(const char *val, const struct kernel_param *kp)                   \
	{                                                                                       \
		return convert(val, 0, (conv_type *)kp->arg);                                   \
	}                                                                                       \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                      \
	{                                                                                       \
		return scnprintf(buffer, PAGE_SIZE, format "\n", *(type *)kp->arg);             \
	}                                                                                       \
	const struct kernel_param_ops param_ops_##name = {                                     \
		.flags = 0,                                                                     \
		.set = param_set_##name,                                                        \
		.get = param_get_##name,                                                        \
		.free = nullptr,                                                                \
	}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8, u8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16, s16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16, u16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint, int);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint, unsigned int);
STANDARD_PARAM_DEF(long, long, "%li", kstrtoll, long long);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoull, unsigned long long);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull, unsigned long long);

/* --- strings ---------------------------------------------------------------------------- */

#define CHARP_MAX_LEN 1024

/*
 * A charp points straight at the string it was set from (the command line, at boot): nothing
 * is copied, so there is nothing to free.
 */
/* charp values set once the slab allocator runs; earlier ones point into the command line. */
struct kmalloced_param {
	struct list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params); /* guarded by kmalloced_params_lock */
static DEFINE_SPINLOCK(kmalloced_params_lock);

/* The caller holds param_lock, a spin lock: the copy cannot sleep. */
static char *kmalloc_parameter(size_t size)
{
	struct kmalloced_param *p = (struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_ATOMIC);
	if (!p)
		return nullptr;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;
	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (strlen(val) > CHARP_MAX_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*(char **)kp->arg);
	/* A value written later (through /sys/module) does not outlive the writer's buffer: copy it. */
	if (slab_is_available()) {
		char *copy = kmalloc_parameter(strlen(val) + 1);
		*(char **)kp->arg = copy;
		if (!copy)
			return -ENOMEM;
		strcpy(copy, val);
	} else {
		*(const char **)kp->arg = val;
	}
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", *(const char **)kp->arg);
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*(char **)arg);
}

const struct kernel_param_ops param_ops_charp = {
	.flags = 0,
	.set = param_set_charp,
	.get = param_get_charp,
	.free = param_free_charp,
};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	check_kparam_locked(kp->mod);
	if (strlen(val) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", kp->str->string);
}

int param_set_string(const char *val, const struct kernel_param *kp)
{
	return param_set_copystring(val, kp);
}

const struct kernel_param_ops param_ops_string = {
	.flags = 0,
	.set = param_set_copystring,
	.get = param_get_string,
	.free = nullptr,
};

/* --- booleans: a missing value means "1"; nothing is stored on a parse error ------------ */

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	return kstrtobool(val ? val : "1", (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
	.free = nullptr,
};

/* Once true it stays true: setting it false again is refused. */
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *target = (bool *)kp->arg;
	bool new_value;
	int err = kstrtobool(val ? val : "1", &new_value);
	if (err)
		return err;
	if (new_value)
		*target = true;
	else if (*target)
		return -EROFS;
	return 0;
}

int param_get_bool_enable_only(char *buffer, const struct kernel_param *kp)
{
	return param_get_bool(buffer, kp);
}

const struct kernel_param_ops param_ops_bool_enable_only = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool_enable_only,
	.get = param_get_bool_enable_only,
	.free = nullptr,
};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool b;
	int err = kstrtobool(val ? val : "1", &b);
	if (!err)
		*(bool *)kp->arg = !b;
	return err;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%c\n", *(bool *)kp->arg ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {
	.flags = 0,
	.set = param_set_invbool,
	.get = param_get_invbool,
	.free = nullptr,
};

/* A boolean kept in an int (0 or 1). */
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool b;
	int err = kstrtobool(val ? val : "1", &b);
	if (!err)
		*(int *)kp->arg = b;
	return err;
}

int param_get_bint(char *buffer, const struct kernel_param *kp)
{
	return param_get_int(buffer, kp);
}

const struct kernel_param_ops param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bint,
	.get = param_get_bint,
	.free = nullptr,
};

/* --- arrays ----------------------------------------------------------------------------- */

/*
 * Comma-separated elements, each set by the element type. The commas are cut in place. Elements
 * set before a failure keep their values and the count says how many there are.
 */
static int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;
	unsigned int *num = arr->num ? arr->num : &temp_num;
	struct kernel_param elem_kp = *kp;
	char *text = (char *)val;
	char save;

	elem_kp.arg = arr->elem;
	*num = 0;
	do {
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		size_t len = strcspn(text, ",");
		save = text[len];
		text[len] = '\0';
		check_kparam_locked(kp->mod);
		int ret = arr->ops->set(text, &elem_kp);
		if (ret != 0)
			return ret;
		elem_kp.arg = (char *)elem_kp.arg + arr->elemsize;
		text += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < 1) {
		pr_err("%s: needs at least %i arguments\n", kp->name, 1);
		return -EINVAL;
	}
	return 0;
}

/*
 * Each element is printed into a scratch page first, so an element can never write past the
 * caller's page; text that would not fit is cut at the end of the page. The scratch page is
 * guarded by param_lock, which the caller holds.
 */
static char param_array_scratch[PAGE_SIZE];

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
	lockdep_assert_held(&param_lock);
	const struct kparam_array *arr = kp->arr;
	struct kernel_param elem_kp = *kp;
	unsigned int count = arr->num ? *arr->num : arr->max;
	size_t off = 0;

	check_kparam_locked(kp->mod);
	for (unsigned int i = 0; i < count; i++) {
		if (i && off)
			buffer[off - 1] = ',';
		elem_kp.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
		int ret = arr->ops->get(param_array_scratch, &elem_kp);
		if (ret < 0)
			return ret;
		size_t n = min((size_t)ret, (size_t)(PAGE_SIZE - 1 - off));
		memcpy(buffer + off, param_array_scratch, n);
		off += n;
		if (n < (size_t)ret)
			break;
	}
	buffer[off] = '\0';
	return (int)off;
}

static void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;
	if (!arr->ops->free)
		return;
	unsigned int count = arr->num ? *arr->num : arr->max;
	for (unsigned int i = 0; i < count; i++)
		arr->ops->free((char *)arr->elem + (size_t)arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {
	.flags = 0,
	.set = param_array_set,
	.get = param_array_get,
	.free = param_array_free,
};

/* Release what the setters of these parameters allocated (a module going away). */
void destroy_params(const struct kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}
