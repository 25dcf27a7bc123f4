/*
 * User-mode helpers from inside the kernel: every wait mode's result (start errors, exit
 * statuses, the set-up callback's refusal), the clean state a helper starts from, the cleanup
 * running exactly once whoever frees the request, and disabling: refusals while disabled, the
 * read lock the firmware loader takes, and a disable that waits for a running helper and gives
 * up (re-enabling helpers) while one cannot finish. Needs busybox in the initramfs.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/umh.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/file.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/cred.h>
#include <quarn/signal.h>

namespace {

struct umh_probe {
	struct completion cleaned;
	atomic_t cleanups;
	int init_ret;
	/* What the set-up callback saw in the helper process. */
	bool init_ran;
	int umask;
	int nice;
	bool handlers_default;
	bool parent_is_worker;
	kernel_cap_t bset;
	/* A pipe whose read end becomes the helper's standard input. */
	struct file *stdin_file;
	struct completion started;
};

void probe_init(struct umh_probe *p, int init_ret)
{
	memset(p, 0, sizeof(*p));
	init_completion(&p->cleaned);
	init_completion(&p->started);
	p->init_ret = init_ret;
}

int probe_setup(struct subprocess_info *info, struct cred *new_cred)
{
	struct umh_probe *p = (struct umh_probe *)info->data;
	p->init_ran = true;
	p->umask = current->fs->umask;
	p->nice = task_nice(current);
	p->handlers_default = current->sighand->action[SIGCHLD - 1].sa.sa_handler == SIG_DFL &&
			      current->sighand->action[SIGUSR1 - 1].sa.sa_handler == SIG_DFL;
	p->parent_is_worker = !!(current->real_parent->flags & PF_WQ_WORKER);
	p->bset = new_cred->cap_bset;
	if (p->stdin_file) {
		int err = replace_fd(0, p->stdin_file, 0);
		if (err < 0)
			return err;
	}
	complete(&p->started);
	return p->init_ret;
}

void probe_cleanup(struct subprocess_info *info)
{
	struct umh_probe *p = (struct umh_probe *)info->data;
	atomic_inc(&p->cleanups);
	complete(&p->cleaned);
}

int run(struct umh_probe *p, const char *path, char **argv, int wait, bool with_init)
{
	static char *envp[] = { (char *)"HOME=/", (char *)"PATH=/bin", nullptr };
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL,
								 with_init ? probe_setup : nullptr,
								 probe_cleanup, p);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

} // namespace

static void umh_wait_modes(struct ktest *t)
{
	static const char *const sh_exit3[] = { "busybox", "sh", "-c", "exit 3", nullptr };
	static const char *const sh_kill9[] = { "busybox", "sh", "-c", "kill -9 $$", nullptr };
	static const char *const truth[] = { "busybox", "true", nullptr };
	static const char *const none[] = { "prog", nullptr };
	static const struct {
		const char *path;
		const char *const *argv;
		int wait;
		int init_ret;
		int expect;
	} rows[] = {
		{ "", truth, UMH_WAIT_PROC, 0, 0 },
		{ nullptr, truth, UMH_WAIT_PROC, 0, -EINVAL },
		{ "/nonexistent/prog", none, UMH_WAIT_EXEC, 0, -ENOENT },
		{ "/nonexistent/prog", none, UMH_WAIT_PROC, 0, -ENOENT },
		{ "/bin/busybox", truth, UMH_WAIT_EXEC, 0, 0 },
		{ "/bin/busybox", truth, UMH_WAIT_PROC, 0, 0 },
		{ "/bin/busybox", sh_exit3, UMH_WAIT_PROC, 0, 0x300 },
		{ "/bin/busybox", sh_exit3, UMH_WAIT_PROC | UMH_KILLABLE, 0, 0x300 },
		{ "/bin/busybox", sh_kill9, UMH_WAIT_PROC, 0, 9 },
		{ "/bin/busybox", truth, UMH_WAIT_EXEC | UMH_KILLABLE, -EPERM, -EPERM },
		{ "/bin/busybox", truth, UMH_WAIT_PROC, -EPERM, -EPERM },
		{ "/bin/busybox", truth, UMH_NO_WAIT, 0, 0 },
	};
	static struct umh_probe p;

	for (unsigned i = 0; i < ARRAY_SIZE(rows); i++) {
		probe_init(&p, rows[i].init_ret);
		int ret = run(&p, rows[i].path, (char **)rows[i].argv, rows[i].wait, true);
		KEXPECT_EQ(t, ret, rows[i].expect);
		/* The request is freed, with its cleanup, exactly once, also when nobody waits. */
		wait_for_completion(&p.cleaned);
		KEXPECT_EQ(t, atomic_read(&p.cleanups), 1);
		if (ret != rows[i].expect || atomic_read(&p.cleanups) != 1)
			pr_info("umh row %u: path %s wait %d\n", i, rows[i].path ? rows[i].path : "(none)",
				rows[i].wait);
	}
}

static void umh_helper_state(struct ktest *t)
{
	static struct umh_probe p;
	static const char *const truth[] = { "busybox", "true", nullptr };

	/* The set-up callback runs in the new process: reset state, the request's own parent. */
	static const int waits[] = { UMH_WAIT_EXEC, UMH_WAIT_PROC };
	for (int wait : waits) {
		probe_init(&p, -EPERM);
		int old_nice = task_nice(current);
		set_user_nice(current, 5);
		int ret = run(&p, "/bin/busybox", (char **)truth, wait, true);
		set_user_nice(current, old_nice);
		KEXPECT_EQ(t, ret, -EPERM);
		KEXPECT_TRUE(t, p.init_ran);
		KEXPECT_EQ(t, p.umask, 0022);
		KEXPECT_EQ(t, p.nice, 0);
		KEXPECT_TRUE(t, p.handlers_default);
		/* Only a caller that waits for the exit has the worker for the helper's parent. */
		KEXPECT_EQ(t, p.parent_is_worker, wait == UMH_WAIT_PROC);
		KEXPECT_EQ(t, p.bset.cap[0], current_cred()->cap_bset.cap[0]);
		KEXPECT_EQ(t, p.bset.cap[1], current_cred()->cap_bset.cap[1]);
		wait_for_completion(&p.cleaned);
	}
}

namespace {

struct cat_run {
	struct umh_probe probe;
	int ret;
	struct completion done;
};

int cat_thread(void *data)
{
	struct cat_run *c = (struct cat_run *)data;
	static const char *const cat[] = { "busybox", "cat", nullptr };
	c->ret = run(&c->probe, "/bin/busybox", (char **)cat, UMH_WAIT_PROC, true);
	complete(&c->done);
	return 0;
}

struct trylock_run {
	int ret;
	struct completion done;
};

int trylock_thread(void *data)
{
	struct trylock_run *r = (struct trylock_run *)data;
	r->ret = usermodehelper_read_trylock();
	if (!r->ret)
		usermodehelper_read_unlock();
	complete(&r->done);
	return 0;
}

} // namespace

static void umh_disable(struct ktest *t)
{
	static struct umh_probe p;
	static const char *const truth[] = { "busybox", "true", nullptr };

	KEXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);

	__usermodehelper_set_disable_depth(UMH_DISABLED);
	probe_init(&p, 0);
	KEXPECT_EQ(t, run(&p, "/bin/busybox", (char **)truth, UMH_WAIT_PROC, true), -EBUSY);
	KEXPECT_EQ(t, atomic_read(&p.cleanups), 1);
	KEXPECT_FALSE(t, p.init_ran);
	KEXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
	KEXPECT_EQ(t, usermodehelper_read_lock_wait(-1), -EINVAL);
	KEXPECT_EQ(t, usermodehelper_read_lock_wait(0), 0);
	KEXPECT_EQ(t, usermodehelper_read_lock_wait(2), 0);
	__usermodehelper_set_disable_depth(UMH_ENABLED);

	KEXPECT_EQ(t, usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KEXPECT_EQ(t, usermodehelper_read_lock_wait(10), 10);
	usermodehelper_read_unlock();

	/* While tasks freeze, a reader waits for the outcome instead of failing. */
	static struct trylock_run tr;
	init_completion(&tr.done);
	tr.ret = 1;
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	struct task_struct *k = kthread_run(trylock_thread, &tr, "umh-trylock");
	KEXPECT_FALSE(t, IS_ERR(k));
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	if (!IS_ERR(k))
		wait_for_completion(&tr.done);
	KEXPECT_EQ(t, tr.ret, 0);

	/* A helper blocked on its input keeps a disable from completing: it gives up and re-enables. */
	static struct cat_run c;
	struct file *pipe[2];
	KEXPECT_EQ(t, create_pipe_files(pipe, 0), 0);
	probe_init(&c.probe, 0);
	c.probe.stdin_file = pipe[0];
	init_completion(&c.done);
	k = kthread_run(cat_thread, &c, "umh-cat");
	KEXPECT_FALSE(t, IS_ERR(k));
	if (IS_ERR(k)) {
		fput(pipe[0]);
		fput(pipe[1]);
		return;
	}
	wait_for_completion(&c.probe.started);
	KEXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), -EAGAIN);
	probe_init(&p, 0);
	KEXPECT_EQ(t, run(&p, "", (char **)truth, UMH_WAIT_PROC, false), 0);

	/* End of input ends the helper; then nothing runs and a disable succeeds at once. */
	fput(pipe[1]);
	wait_for_completion(&c.done);
	KEXPECT_EQ(t, c.ret, 0);
	fput(pipe[0]);
	KEXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), 0);
	probe_init(&p, 0);
	KEXPECT_EQ(t, run(&p, "", (char **)truth, UMH_WAIT_PROC, false), -EBUSY);
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}

KTEST_SUITE(umh, KTEST_CASE(umh_wait_modes), KTEST_CASE(umh_helper_state), KTEST_CASE(umh_disable));
