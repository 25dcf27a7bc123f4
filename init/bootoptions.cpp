/*
 * Boot options: the early pass, the routing of options that no typed parameter claims (to
 * their handlers or to the first program's arguments and environment), the start-up code's own
 * options, the initcall blacklist and the initcall timing probes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/params.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/memblock.h>
#include <quarn/sched.h>
#include <quarn/sched/clock.h>

const char *panic_later, *panic_param;

/* Set when a previous kernel may have left devices in a bad state (crash-dump kernels). */
int reset_devices;

/* --- the early pass --------------------------------------------------------------------- */

/* The main pass needs the unsplit text, so the early pass cuts up a copy. */
static char early_cmdline[COMMAND_LINE_SIZE] __initdata;
static bool early_params_done __initdata;

/* Run every early handler registered for `param`; "console" also feeds "earlycon". */
int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func && p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

/* Runs once, though both setup_arch and start_kernel call it. */
void __init parse_early_param(void)
{
	if (early_params_done)
		return;
	size_t len = strnlen(boot_command_line, COMMAND_LINE_SIZE - 1);
	memcpy(early_cmdline, boot_command_line, len);
	early_cmdline[len] = '\0';
	parse_early_options(early_cmdline);
	early_params_done = true;
}

/* --- options nobody else claims --------------------------------------------------------- */

/*
 * Put a split option back into one string: name=value. A quoted value (its opening quote
 * removed by the splitter) is moved back over the quote.
 */
int repair_env_string(char *param, char *val, const char *unused, void *arg)
{
	if (!val)
		return 0;
	size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	}
	return 0;
}

/*
 * Offer the whole option to the ordinary boot-option handlers. True when one consumed it, or
 * when an early handler took it in the early pass.
 */
static bool __init obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			/* Already handled in the early pass, if the whole name matched. */
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

/*
 * Store an argument in the first free slot of argv_init. Slots 0..MAX_INIT_ARGS hold the program
 * name and MAX_INIT_ARGS arguments; the slot after them stays the terminator.
 */
static bool __init store_init_arg(char *param)
{
	unsigned int i = 0;
	while (argv_init[i]) {
		if (i == MAX_INIT_ARGS)
			return false;
		i++;
	}
	argv_init[i] = param;
	return true;
}

/* The handler of the main pass: options that no typed parameter claimed. */
int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	size_t name_len = strlen(param);

	repair_env_string(param, val, unused, nullptr);

	if (obsolete_checksetup(param))
		return 0;

	/* A parameter of a module that is not built in. */
	if (strnchr(param, name_len, '.'))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		/* An environment string: a later one of the same name replaces the earlier. */
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], name_len + 1))
				break;
		}
		/* Never write over the terminator of a full table. */
		if (i <= MAX_INIT_ENVS)
			envp_init[i] = param;
	} else {
		if (!store_init_arg(param)) {
			panic_later = "init";
			panic_param = param;
		}
	}
	return 0;
}

/* The handler of the options after "--": every one is an argument of the first program. */
int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	if (panic_later)
		return 0;

	repair_env_string(param, val, unused, nullptr);
	if (!store_init_arg(param)) {
		panic_later = "init";
		panic_param = param;
	}
	return 0;
}

/* --- the start-up code's own options ---------------------------------------------------- */

static int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
	int newlevel;

	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

/* Arguments given before "init=" or "rdinit=" are dropped. */
static void __init clear_init_args(void)
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

static int __init init_setup(char *str)
{
	execute_command = str;
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

/* An unparsable value leaves the protection as it is; the option is consumed either way. */
static int __init set_debug_rodata(char *str)
{
	bool enable;
	if (!kstrtobool(str, &enable))
		rodata_enabled = enable;
	return 1;
}
__setup("rodata=", set_debug_rodata);

/* --- the initcall blacklist ------------------------------------------------------------- */

LIST_HEAD(blacklisted_initcalls);

static void *__init blacklist_alloc(size_t size)
{
	void *p = memblock_alloc(size, SMP_CACHE_BYTES);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist", size);
	return p;
}

/* Every piece between commas is a name, empty pieces included. */
static int __init initcall_blacklist(char *str)
{
	char *str_entry;

	while ((str_entry = strsep(&str, ",")) != nullptr) {
		pr_debug("blacklisting initcall %s\n", str_entry);
		auto *entry = (struct blacklist_entry *)blacklist_alloc(sizeof(struct blacklist_entry));
		entry->buf = (char *)blacklist_alloc(strlen(str_entry) + 1);
		strcpy(entry->buf, str_entry);
		list_add(&entry->next, &blacklisted_initcalls);
	}
	return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

/*
 * The symbol name of an initcall, without offset or module suffix. There is no symbol table
 * yet, so no name can be found and nothing can match the blacklist; the symbol lookup fills
 * `buf` here once it exists.
 */
static bool initcall_symbol_name(initcall_t fn, char *buf, size_t size)
{
	return false;
}

#define INITCALL_NAME_LEN 512

bool initcall_blacklisted(initcall_t fn)
{
	char fn_name[INITCALL_NAME_LEN];

	if (list_empty(&blacklisted_initcalls))
		return false;
	if (!initcall_symbol_name(fn, fn_name, sizeof(fn_name)))
		return false;
	/* A module name in brackets may follow the symbol after a blank. */
	char *blank = strchr(fn_name, ' ');
	if (blank)
		*blank = '\0';

	struct blacklist_entry *entry;
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

/* --- initcall timing (initcall_debug) --------------------------------------------------- */

static bool initcall_probes_enabled;
/* Initcalls run one at a time, so one start time serves them all. */
static u64 initcall_calltime;

void __init initcall_debug_enable(void)
{
	initcall_probes_enabled = true;
}

void initcall_debug_start(initcall_t fn)
{
	if (!initcall_probes_enabled)
		return;
	printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, task_pid_nr(current));
	initcall_calltime = local_clock();
}

void initcall_debug_finish(initcall_t fn, int ret)
{
	if (!initcall_probes_enabled)
		return;
	u64 rettime = local_clock();
	long long duration = (long long)((rettime - initcall_calltime) >> 10);
	printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret, duration);
}
