/*
 * Uevents: the messages that tell user space a kernel object changed, built from the object's
 * kset, numbered, and handed to the uevent helper program when one is configured.
 * Delivery over netlink waits for the socket layer.
 */
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/mutex.h>
#include <quarn/ctype.h>
#include <quarn/uuid.h>
#include <quarn/umh.h>

u64 uevent_seqnum;                    /* guarded by uevent_sock_mutex */
static DEFINE_MUTEX(uevent_sock_mutex);

/*
 * The helper path is written by the sysctl and /sys/kernel/uevent_helper while events read it:
 * both sides take uevent_helper_lock, so a reader never sees a half-written path.
 */
static char uevent_helper[UEVENT_HELPER_PATH_LEN]; /* guarded by uevent_helper_lock */
static DEFINE_SPINLOCK(uevent_helper_lock);

static const char *kobject_actions[] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

void uevent_helper_get(char *buf, size_t size)
{
	spin_lock(&uevent_helper_lock);
	strscpy(buf, uevent_helper, size);
	spin_unlock(&uevent_helper_lock);
}

int uevent_helper_set(const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	spin_lock(&uevent_helper_lock);
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	spin_unlock(&uevent_helper_lock);
	return 0;
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
	va_end(args);
	if (len >= (int)(sizeof(env->buf) - env->buflen)) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

static void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			memmove(env->envp[i], env->envp[i + 1], env->buflen - (env->envp[i + 1] - env->buf));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

static void cleanup_uevent_env(struct subprocess_info *info)
{
	kfree(info->data);
}

static int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem, const char *helper)
{
	int buffer_size = (int)sizeof(env->buf) - env->buflen;
	int len = (int)strlcpy(&env->buf[env->buflen], subsystem, buffer_size);
	if (len >= buffer_size) {
		pr_warn("init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
		return -ENOMEM;
	}
	env->argv[0] = (char *)helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_actions[action];
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	struct kobj_uevent_env *env = nullptr;
	const char *subsystem;
	char *devpath = nullptr;
	int retval = 0;

	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;
	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj,
			 __func__);
		return -EINVAL;
	}
	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;
	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;
	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kset, kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}
	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval) {
			pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__,
				 retval);
			goto exit;
		}
	}
	switch (action) {
	case KOBJ_ADD:
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	mutex_lock(&uevent_sock_mutex);
	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
	mutex_unlock(&uevent_sock_mutex);
	if (retval)
		goto exit;

	{
		char *helper = (char *)kmalloc(UEVENT_HELPER_PATH_LEN, GFP_KERNEL);
		if (!helper) {
			retval = -ENOMEM;
			goto exit;
		}
		uevent_helper_get(helper, UEVENT_HELPER_PATH_LEN);
		const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
		bool initial_ns = !ops || !kobj->ktype->namespace_ ||
				  kobj->ktype->namespace_(kobj) == (ops->initial_ns ? ops->initial_ns() : nullptr);
		if (helper[0] && initial_ns) {
			struct subprocess_info *info;
			retval = add_uevent_var(env, "HOME=/");
			if (!retval)
				retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
			if (!retval) {
				/* The helper path travels in the environment's buffer with the arguments. */
				int room = (int)sizeof(env->buf) - env->buflen;
				int hlen = (int)strlcpy(&env->buf[env->buflen], helper, room);
				if (hlen >= room) {
					retval = -ENOMEM;
				} else {
					char *hp = &env->buf[env->buflen];
					env->buflen += hlen + 1;
					retval = init_uevent_argv(env, subsystem, hp);
				}
			}
			if (!retval) {
				retval = -ENOMEM;
				info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
								 cleanup_uevent_env, env);
				if (info) {
					retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
					env = nullptr; /* freed by cleanup_uevent_env */
				}
			}
		}
		kfree(helper);
	}
exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	int ret = -EINVAL;
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return ret;
	size_t count_first = count;
	const char *args_start = (const char *)memchr(buf, ' ', count);
	if (args_start) {
		count_first = args_start - buf;
		args_start = args_start + 1;
	}
	for (int action = 0; action < (int)ARRAY_SIZE(kobject_actions); action++) {
		if (strncmp(kobject_actions[action], buf, count_first) != 0)
			continue;
		if (kobject_actions[action][count_first] != '\0')
			continue;
		if (args)
			*args = args_start;
		*type = (enum kobject_action)action;
		ret = 0;
		break;
	}
	return ret;
}

static const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
	const char *next = buf;
	while (next <= buf_end && *next != delim)
		if (!isalnum(*next++))
			return nullptr;
	if (next == buf)
		return nullptr;
	return next;
}

static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	const char *next, *buf_end, *key, *val;
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	if (count < UUID_STRING_LEN)
		goto out;
	{
		char uuid[UUID_STRING_LEN + 1];
		memcpy(uuid, buf, UUID_STRING_LEN);
		uuid[UUID_STRING_LEN] = '\0';
		if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%.*s", (int)UUID_STRING_LEN, buf))
			goto out;
	}
	buf += UUID_STRING_LEN;
	count -= UUID_STRING_LEN;
	buf_end = buf + count - 1;
	while (count && buf <= buf_end) {
		if (*buf != ' ')
			goto out;
		key = ++buf;
		if (key > buf_end)
			goto out;
		next = action_arg_word_end(key, buf_end, '=');
		if (!next || next > buf_end || *next != '=')
			goto out;
		val = next + 1;
		if (val > buf_end)
			goto out;
		next = action_arg_word_end(val, buf_end, ' ');
		if (!next)
			goto out;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)(val - 1 - key), key, (int)(next - val), val))
			goto out;
		buf = next;
	}
	*ret_env = env;
	return 0;
out:
	kfree(env);
	return -EINVAL;
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	char *no_uuid_envp[] = { (char *)"SYNTH_UUID=0", nullptr };
	enum kobject_action action;
	const char *action_args;
	struct kobj_uevent_env *env;
	const char *msg = nullptr;
	int r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}
	r = kobject_action_args(action_args, count - (action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	env->envp[env->envp_idx] = nullptr;
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);
out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}
