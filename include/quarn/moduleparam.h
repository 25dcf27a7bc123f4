/* Typed parameters: descriptors, the standard types and the declaration macros. */
#pragma once
#include <quarn/types.h>

struct kernel_param;
struct module;

#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
#define KERNEL_PARAM_FL_UNSAFE    (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM   (1 << 1)
#define MAX_PARAM_PREFIX_LEN      (64 - sizeof(unsigned long))

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

extern "C" {
extern const struct kernel_param __start___param[], __stop___param[];
}

#define DECLARE_PARAM_OPS(type)                                          \
	extern const struct kernel_param_ops param_ops_##type;             \
	int param_set_##type(const char *val, const struct kernel_param *kp); \
	int param_get_##type(char *buffer, const struct kernel_param *kp)
DECLARE_PARAM_OPS(byte);
DECLARE_PARAM_OPS(short);
DECLARE_PARAM_OPS(ushort);
DECLARE_PARAM_OPS(int);
DECLARE_PARAM_OPS(uint);
DECLARE_PARAM_OPS(long);
DECLARE_PARAM_OPS(ulong);
DECLARE_PARAM_OPS(ullong);
DECLARE_PARAM_OPS(charp);
DECLARE_PARAM_OPS(bool);
DECLARE_PARAM_OPS(bool_enable_only);
DECLARE_PARAM_OPS(invbool);
DECLARE_PARAM_OPS(bint);
DECLARE_PARAM_OPS(string);
extern const struct kernel_param_ops param_array_ops;
#undef DECLARE_PARAM_OPS
int param_set_copystring(const char *val, const struct kernel_param *kp);
void param_free_charp(void *arg);

/* Link-time table entry; the name lives in .rodata beside it. */
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)              \
	static const char __param_str_##name[] = prefix #name;                        \
	static const struct kernel_param __param_##name __used __section("__param")   \
		__aligned(sizeof(void *)) = { __param_str_##name, nullptr, ops,      \
					      (u16)(perm), level, flags, { arg } }

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &param_ops_##type, (void *)&value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, (void *)&name, perm, -1, KERNEL_PARAM_FL_UNSAFE)
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, (void *)&var, perm, -1, 0)
#define __level_param_cb(name, ops, arg, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define device_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 6)

#define module_param_string(name, string, len, perm)                                         \
	static const struct kparam_string __param_string_##name = { len, string };             \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,                       \
			    (void *)&__param_string_##name, perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)                             \
	static const struct kparam_array __param_arr_##name = {                                 \
		ARRAY_SIZE(array), sizeof(array[0]), nump, &param_ops_##type, array };         \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,                         \
			    (void *)&__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

/* Serialise writes of a module's parameters (NULL: the built-in ones). */
void kernel_param_lock(struct module *mod);
/* Refuses a hardware parameter under lockdown; setting an unsafe one taints. Caller holds the lock. */
bool param_check_unsafe(const struct kernel_param *kp);
void kernel_param_unlock(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned num);

/*
 * Split `args` into options and hand each to its typed parameter (for levels min..max) or to
 * `unknown`. Returns NULL, the text after "--", or an error pointer.
 */
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 level_min, s16 level_max, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg));
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);

/* /sys/module: one directory per module (built-in code included), its "parameters" group. */
#include <quarn/kobject.h>
#include <quarn/completion.h>

struct module_param_attrs;

struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp;
	struct completion *kobj_completion;
};

struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk, const char *buf, size_t count);
	void (*setup)(struct module *mod, const char *val);
	int (*test)(struct module *mod);
	void (*free)(struct module *mod);
};

extern struct kset *module_kset;
extern int module_sysfs_initialized;
