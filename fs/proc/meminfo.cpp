/* /proc/meminfo: memory usage, one line per figure, in kB. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/vmalloc.h>
#include <quarn/percpu.h>
#include <asm/set_memory.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include "internal.h"

static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_put_decimal_ull_width(m, s, num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

static unsigned long node_page(enum node_stat_item item)
{
	long v = (long)global_node_page_state(item);
	return v < 0 ? 0 : (unsigned long)v;
}

static unsigned long zone_page(enum zone_stat_item item)
{
	long v = (long)global_zone_page_state(item);
	return v < 0 ? 0 : (unsigned long)v;
}

static int meminfo_proc_show(struct seq_file *m, void *v)
{
	unsigned long total = totalram_pages();
	unsigned long free = zone_page(NR_FREE_PAGES);
	unsigned long active_anon = node_page(NR_ACTIVE_ANON);
	unsigned long inactive_anon = node_page(NR_INACTIVE_ANON);
	unsigned long active_file = node_page(NR_ACTIVE_FILE);
	unsigned long inactive_file = node_page(NR_INACTIVE_FILE);
	unsigned long file = node_page(NR_FILE_PAGES);
	unsigned long sreclaimable = node_page(NR_SLAB_RECLAIMABLE);
	unsigned long sunreclaim = node_page(NR_SLAB_UNRECLAIMABLE);
	long cached = (long)file;
	if (cached < 0)
		cached = 0;
	/* What can be had without swapping: free pages above the reserves, plus half the page
	 * cache and reclaimable slab. */
	long available = (long)free - (long)totalreserve_pages;
	available += (long)(file / 2);
	available += (long)(sreclaimable / 2);
	if (available < 0)
		available = 0;
	if ((unsigned long)available > total)
		available = (long)total;
	long committed = (long)vm_memory_committed();
	if (committed < 0)
		committed = 0;

	show_val_kb(m, "MemTotal:       ", total);
	show_val_kb(m, "MemFree:        ", free);
	show_val_kb(m, "MemAvailable:   ", (unsigned long)available);
	show_val_kb(m, "Buffers:        ", 0);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", 0);
	show_val_kb(m, "Active:         ", active_anon + active_file);
	show_val_kb(m, "Inactive:       ", inactive_anon + inactive_file);
	show_val_kb(m, "Active(anon):   ", active_anon);
	show_val_kb(m, "Inactive(anon): ", inactive_anon);
	show_val_kb(m, "Active(file):   ", active_file);
	show_val_kb(m, "Inactive(file): ", inactive_file);
	show_val_kb(m, "Unevictable:    ", node_page(NR_UNEVICTABLE));
	show_val_kb(m, "Mlocked:        ", zone_page(NR_MLOCK));
	show_val_kb(m, "SwapTotal:      ", 0);
	show_val_kb(m, "SwapFree:       ", 0);
	show_val_kb(m, "Dirty:          ", node_page(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", node_page(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", node_page(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", node_page(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", node_page(NR_SHMEM));
	show_val_kb(m, "KReclaimable:   ", sreclaimable);
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", zone_page(NR_KERNEL_STACK_KB));
	show_val_kb(m, "PageTables:     ", zone_page(NR_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", 0);
	show_val_kb(m, "Bounce:         ", zone_page(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", node_page(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", (unsigned long)committed);
	seq_printf(m, "VmallocTotal:   %8lu kB\n", 34359738367UL);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	seq_printf(m, "HardwareCorrupted: %5lu kB\n", 0UL);
	show_val_kb(m, "AnonHugePages:  ", node_page(NR_ANON_THPS) * HPAGE_PMD_NR);
	show_val_kb(m, "ShmemHugePages: ", node_page(NR_SHMEM_THPS) * HPAGE_PMD_NR);
	show_val_kb(m, "ShmemPmdMapped: ", node_page(NR_SHMEM_PMDMAPPED) * HPAGE_PMD_NR);
	show_val_kb(m, "FileHugePages:  ", 0);
	show_val_kb(m, "FilePmdMapped:  ", 0);
	show_val_kb(m, "CmaTotal:       ", 0);
	show_val_kb(m, "CmaFree:        ", zone_page(NR_FREE_CMA_PAGES));
	hugetlb_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}

static int __init proc_meminfo_init(void)
{
	proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	return 0;
}
fs_initcall(proc_meminfo_init);
