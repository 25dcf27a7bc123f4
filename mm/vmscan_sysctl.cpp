/*
 * The vm.* sysctls of reclaim, compaction, the OOM killer and memory failure.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>
#include <quarn/swap.h>
#include <quarn/oom.h>
#include <quarn/compaction.h>
#include <quarn/memory-failure.h>

static int zero;
static int one = 1;
static int two = 2;
static int one_hundred = 100;
static int one_thousand = 1000;

static struct ctl_table vm_reclaim_table[] = {
	{ "panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	  nullptr, &zero, &two },
	{ "oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, nullptr,
	  proc_dointvec, nullptr, nullptr, nullptr },
	{ "oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, nullptr, proc_dointvec,
	  nullptr, nullptr, nullptr },
	{ "swappiness", &vm_swappiness, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	  &zero, &one_hundred },
	{ "page-cluster", &page_cluster, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	  &zero, nullptr },
	{ "zone_reclaim_mode", &node_reclaim_mode, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	  nullptr, &zero, nullptr },
	{ "compact_memory", &sysctl_compact_memory, sizeof(int), 0200, nullptr,
	  sysctl_compaction_handler, nullptr, nullptr, nullptr },
	{ "extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, &zero, &one_thousand },
	/* Any integer is stored: the row's bounds are not applied by this handler. */
	{ "compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644,
	  nullptr, proc_dointvec, nullptr, &zero, &one },
	{ "memory_failure_early_kill", &sysctl_memory_failure_early_kill, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, &zero, &one },
	{ "memory_failure_recovery", &sysctl_memory_failure_recovery, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, &zero, &one },
	{},
};

static int __init vm_reclaim_sysctl_init(void)
{
	register_sysctl("vm", vm_reclaim_table);
	return 0;
}
fs_initcall(vm_reclaim_sysctl_init);
