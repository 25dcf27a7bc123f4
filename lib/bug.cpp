/*
 * The BUG/WARN table: finding the entry of a trap address and reporting it. Each entry records
 * the file, line and flags of one trap site, so no text needs to sit near the trapping code.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/panic.h>

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug_addr(bug))
			return bug;
	return module_find_bug(bugaddr);
}

/* Re-arm every once-only warning. */
void generic_bug_clear_once(void)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		bug->flags &= ~BUGFLAG_DONE;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	struct bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	const char *file = bug->file_disp ? (const char *)bug + bug->file_disp : nullptr;
	unsigned int line = bug->line;
	bool warning = bug->flags & BUGFLAG_WARNING;
	bool once = bug->flags & BUGFLAG_ONCE;
	bool done = bug->flags & BUGFLAG_DONE;

	if (warning && once) {
		if (done)
			return BUG_TRAP_TYPE_WARN;
		/* Plain store: two CPUs hitting the site together may both print it. */
		bug->flags |= BUGFLAG_DONE;
	}

	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, (int)line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}
