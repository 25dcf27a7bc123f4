/*
 * Stand-ins for the user-mode helper service that the uevent helper needs: the program is
 * started from a worker (whose children are reaped as they exit), with the request's arguments
 * and environment, and the request is cleaned up once the program started or failed to.
 * The start-up area's helper machinery replaces these.
 */
#include <quarn/kernel.h>
#include <quarn/umh.h>
#include <quarn/slab.h>
#include <quarn/workqueue.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/fs.h>
#include <quarn/signal.h>

struct umh_standin_request {
	struct subprocess_info info;
	struct work_struct work;
};

static int umh_standin_exec(void *data)
{
	struct subprocess_info *info = (struct subprocess_info *)data;
	flush_signal_handlers(current, 1);
	int ret = do_execve(info->path, (const char *const *)info->argv, (const char *const *)info->envp);
	info->retval = ret;
	return ret;
}

static void umh_standin_work(struct work_struct *work)
{
	struct umh_standin_request *req = container_of(work, struct umh_standin_request, work);
	/*
	 * The child copies the arguments while it executes the program; the request stays alive
	 * until the worker knows the program started, so the helper is started synchronously
	 * with respect to the copy: vfork semantics.
	 */
	pid_t pid = kernel_thread(umh_standin_exec, &req->info, CLONE_VFORK | SIGCHLD);
	if (pid < 0)
		req->info.retval = pid;
	if (req->info.cleanup)
		req->info.cleanup(&req->info);
	kfree(req);
}

__weak struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
							 gfp_t gfp_mask,
							 int (*init)(struct subprocess_info *info, struct cred *new_cred),
							 void (*cleanup)(struct subprocess_info *info), void *data)
{
	struct umh_standin_request *req = (struct umh_standin_request *)kzalloc(sizeof(*req), gfp_mask);
	if (!req)
		return nullptr;
	INIT_WORK(&req->work, umh_standin_work);
	req->info.path = path;
	req->info.argv = argv;
	req->info.envp = envp;
	req->info.init = init;
	req->info.cleanup = cleanup;
	req->info.data = data;
	return &req->info;
}

__weak int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	struct umh_standin_request *req = container_of(sub_info, struct umh_standin_request, info);
	if (!sub_info->path || !sub_info->path[0]) {
		if (sub_info->cleanup)
			sub_info->cleanup(sub_info);
		kfree(req);
		return -EINVAL;
	}
	sub_info->wait = wait;
	queue_work(system_unbound_wq, &req->work);
	return 0;
}
