/*
 * The start-up spine: start_kernel brings every subsystem up in one fixed order, rest_init
 * creates the first tasks, and kernel_init runs the initcall levels and the first program.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/sched.h>
#include <quarn/completion.h>
#include <quarn/sched/task.h>
#include <quarn/kthread.h>
#include <quarn/pid.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/bootsteps.h>
#include <quarn/params.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <asm/page_types.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <quarn/random.h>

extern "C" const char quarn_banner[];

enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;
void (*late_time_init)(void);
static DECLARE_COMPLETION(kthreadd_done);

/* The first program's arguments and environment (permanent data: they outlive boot memory). */
const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=quarn", nullptr };
const char *ramdisk_execute_command;
const char *execute_command;

bool initcall_debug;
bool rodata_enabled = true;
core_param(initcall_debug, initcall_debug, bool, 0644);

static void __init setup_command_line(char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;
	saved_command_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	if (!saved_command_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
	initcall_command_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	if (!initcall_command_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
	static_command_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	if (!static_command_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
	strcpy(saved_command_line, boot_command_line);
	strlcpy(static_command_line, command_line, len);
}

static void __init boot_stack_protector_init(void)
{
	u64 canary;
	get_random_bytes(&canary, sizeof(canary));
	u64 tsc = rdtsc();
	canary += tsc + (tsc << 32UL);
	canary &= ~0xffULL;
	current->stack_canary = canary;
	/* The per-CPU stack-protector slot joins when per-CPU data and the guard are in use. */
}

static void __init initrd_check_overwritten(void)
{
	if (initrd_start && !initrd_below_start_ok && PFN_DOWN(__pa(initrd_start)) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			PFN_DOWN(__pa(initrd_start)), min_low_pfn);
		initrd_start = 0;
	}
}

static void __init console_on_rootfs(void)
{
	if (ksys_open("/dev/console", O_RDWR | O_LARGEFILE, 0) < 0) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	(void)ksys_dup(0);
	(void)ksys_dup(0);
}

static void __init report_meminit(void)
{
	bool heap_alloc = want_init_on_alloc(0) && !page_poisoning_enabled();
	bool heap_free = want_init_on_free();

	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
		heap_alloc ? "on" : "off", heap_free ? "on" : "off");
	if (heap_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

[[noreturn]] void __init start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	cgroup_init_early();
	local_irq_disable();
	early_boot_irqs_disabled = true;
	boot_cpu_init();
	pr_notice("%s", quarn_banner);
	early_security_init();
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	boot_cpu_hotplug_init();

	build_all_zonelists(nullptr);
	page_alloc_init();

	pr_notice("Kernel command line: %s\n", boot_command_line);
	jump_label_init();
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
					__stop___param - __start___param, -1, -1, nullptr,
					unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

	setup_log_buf(0);
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();

	report_meminit();
	mem_init();
	kmem_cache_init();
	vmalloc_init();
	ioremap_huge_init();
	init_espfix_bsp();
	pti_init();

	ftrace_init();
	early_trace_init();
	sched_init();

	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();
	radix_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();
	trace_init();

	if (initcall_debug)
		initcall_debug_enable();

	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();

	rand_initialize();
	add_device_randomness(command_line, strlen(command_line));
	boot_stack_protector_init();

	time_init();
	perf_event_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	mem_encrypt_init();
	initrd_check_overwritten();
	setup_per_cpu_pageset();
	numa_policy_init();
	acpi_early_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	pid_idr_init();
	anon_vma_init();
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	buffer_init();
	key_init();
	security_init();
	dbg_late_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();
	delayacct_init();
	poking_init();
	check_bugs();
	acpi_subsystem_init();
	arch_post_acpi_subsys_init();

	rest_init();
	unreachable();
}

/* --- initcalls ------------------------------------------------------------------------ */

extern "C" initcall_entry_t __initcall1_start[], __initcall2_start[], __initcall3_start[],
	__initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[];

static initcall_entry_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

static const char *initcall_level_names[] __initdata = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

int __init_or_module do_one_initcall(initcall_t fn)
{
	if (initcall_blacklisted(fn))
		return -EPERM;

	initcall_debug_start(fn);
	int ret = fn();
	initcall_debug_finish(fn, ret);

	char msgbuf[64];
	msgbuf[0] = '\0';
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);
	return ret;
}

static void __init do_initcall_level(int level)
{
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   __stop___param - __start___param, level, level, nullptr, repair_env_string);
	for (initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

static void __init do_initcalls(void)
{
	for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
		do_initcall_level(level);
}

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

static void __init do_basic_setup(void)
{
	cpuset_init_smp();
	driver_init();
	init_irq_proc();
	usermodehelper_enable();
	do_initcalls();
}

/* --- the first program ---------------------------------------------------------------- */

static int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	return do_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

static void __init kernel_init_freeable(void)
{
	/* Process 1 may create kernel threads only once kthreadd runs. */
	wait_for_completion(&kthreadd_done);
	/* Blocking allocations are legal from here on. */
	gfp_allowed_mask = __GFP_BITS_MASK;
	smp_prepare_cpus(1);
	workqueue_init();
	init_mm_internals();
	do_pre_smp_initcalls();
	lockup_detector_init();
	smp_init();
	sched_init_smp();
	page_alloc_init_late();
	do_basic_setup();

	console_on_rootfs();
	if (!ramdisk_execute_command)
		ramdisk_execute_command = "/init";
	if (ksys_access(ramdisk_execute_command, 0) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}
	integrity_load_keys();
}

static int kernel_init(void *unused)
{
	kernel_init_freeable();
	async_synchronize_full();
	kprobe_free_init_mem();
	ftrace_free_init_mem();
	free_initmem();
	if (rodata_enabled) {
		rcu_barrier();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	pti_finalize();
	system_state = SYSTEM_RUNNING;
	numa_default_policy();
	rcu_end_inkernel_boot();

	if (ramdisk_execute_command) {
		int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Quarn Documentation/admin-guide/init.rst for guidance.");
}

void rest_init(void)
{
	rcu_scheduler_starting();
	/*
	 * Process 1 must be created first so that it gets number 1; it stays on the boot CPU
	 * until sched_init_smp widens it to the housekeeping CPUs.
	 */
	pid_t pid = kernel_thread(kernel_init, nullptr, CLONE_FS);
	struct task_struct *tsk = find_task_by_pid_ns(pid, &init_pid_ns);
	if (tsk)
		(void)set_cpus_allowed_ptr(tsk, cpumask_of(smp_processor_id()));

	numa_default_policy();
	pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	/* Give way once so the new tasks start; then the boot task is CPU 0's idle task. */
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}
