/*
 * Program execution: the binary-format registry, the argument-area limits, and the exec road
 * from the opened file to the new program.
 *
 * Lock order on the exec road: the thread group's cred_guard_mutex, then its exec_update_lock
 * (write, taken at the point of no return), then the old mm's mmap lock and the task lock.
 * binfmt_lock guards `formats`; it is never held across a format's load_binary, which sleeps.
 */
#include <quarn/kernel.h>
#include <quarn/binfmts.h>
#include <quarn/list.h>
#include <quarn/rwlock.h>
#include <quarn/bug.h>

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

void __register_binfmt(struct quarn_binfmt *fmt, int insert)
{
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct quarn_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

unsigned long bprm_arg_limit(unsigned long stack_limit)
{
	unsigned long limit = stack_limit / 4;
	if (limit > ARG_LIMIT_MAX)
		limit = ARG_LIMIT_MAX;
	if (limit < ARG_LIMIT_MIN)
		limit = ARG_LIMIT_MIN;
	return limit;
}

int do_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	return -ENOENT;
}
