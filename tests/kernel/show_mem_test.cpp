/*
 * The memory report: SysRq-m prints every node and zone; a report limited to one node
 * leaves the others out. The lines themselves are judged from the log by the test's
 * expectations; the markers below tell the two reports apart.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/nodemask.h>
#include <quarn/sysrq.h>
#include <quarn/printk.h>

static void sysrq_m_and_node_filter(struct ktest *t)
{
	pr_info("show_mem test: full report\n");
	__handle_sysrq('m', false); /* as the console's key, whatever the enable mask */
	nodemask_t only_last = NODE_MASK_NONE;
	int last = 0, nid;
	for_each_online_node(nid)
		last = nid;
	node_set(last, only_last);
	pr_info("show_mem test: node %d only\n", last);
	show_mem(SHOW_MEM_FILTER_NODES, &only_last);
	pr_info("show_mem test: done\n");
	KEXPECT_TRUE(t, node_online(last));
}

KTEST_SUITE(reclaim_show_mem, KTEST_CASE(sysrq_m_and_node_filter));
