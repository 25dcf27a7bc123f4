/*
 * epoll: an instance registers items (file, descriptor) once; each watched file's wait queues
 * carry an entry whose callback moves the item to the ready list. epoll_wait hands out the
 * ready items, asking each file again for its current events; level-triggered items go back
 * on the ready list, edge-triggered ones do not, one-shot ones are disabled until re-armed.
 *
 * Lock order: epmutex, then an instance's mtx (outer before nested), then a file's f_lock,
 * then the instance's lock (interrupts off), then wait-queue locks.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/poll.h>
#include <quarn/eventpoll.h>
#include <quarn/slab.h>
#include <quarn/rbtree.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <asm/uaccess.h>

#define EP_PRIVATE_BITS (EP_WAKEUP | EP_ONESHOT | EP_EDGE | EP_EXCLUSIVE)
#define EP_NEST_MAX     4
#define EP_EVENTS_MAX   (0x7fffffff / (int)sizeof(struct epoll_event))
#define EP_NOT_LINKED   ((struct epitem *)-1L)

struct epoll_filefd {
	struct file *file;
	int fd;
};

struct epitem;

/* One wait queue joined by an item. */
struct eppoll_entry {
	struct list_head llink;
	struct epitem *base;
	wait_queue_entry_t wait;
	wait_queue_head_t *whead;
};

struct eventpoll;

struct epitem {
	union {
		struct rb_node rbn;
		struct callback_head rcu;
	};
	struct list_head rdllink;
	struct epitem *next;
	struct epoll_filefd ffd;
	int nwait;
	struct list_head pwqlist;
	struct eventpoll *ep;
	struct list_head fllink;
	struct epoll_event event;
};

struct eventpoll {
	struct mutex mtx;
	wait_queue_head_t wq;
	wait_queue_head_t poll_wait;
	struct list_head rdllist;
	spinlock_t lock;
	struct rb_root_cached rbr;
	struct epitem *ovflist;
	struct user_struct *user;
	struct file *file;
	u64 gen;
};

static DEFINE_MUTEX(epmutex);
static u64 loop_check_gen = 0;
static LIST_HEAD(tfile_check_list);
static unsigned long max_user_watches;
static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;

static const int path_limits[EP_NEST_MAX + 1] = { 1000, 500, 100, 50, 10 };
static int path_count[EP_NEST_MAX + 1];


bool is_file_epoll(struct file *f) { return f->f_op == &eventpoll_fops; }

static inline struct epitem *ep_item_from_wait(wait_queue_entry_t *p)
{
	return container_of(p, struct eppoll_entry, wait)->base;
}

/* A new reference, unless the file is already on its way out. */
static bool get_file_unless_dead(struct file *f)
{
	long c = atomic_long_read(&f->f_count);
	do {
		if (!c)
			return false;
	} while (!atomic_long_try_cmpxchg(&f->f_count, &c, c + 1));
	return true;
}

static inline bool ep_is_linked(struct epitem *epi) { return !list_empty(&epi->rdllink); }

static inline bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_NOT_LINKED;
}

static int ep_cmp_ffd(struct epoll_filefd *p1, struct epoll_filefd *p2)
{
	if (p1->file > p2->file)
		return 1;
	if (p1->file < p2->file)
		return -1;
	return p1->fd - p2->fd;
}

/* --- wake-ups ------------------------------------------------------------------------------------ */

static int ep_poll_callback(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
	struct epitem *epi = ep_item_from_wait(wait);
	struct eventpoll *ep = epi->ep;
	__poll_t pollflags = key_to_poll(key);
	unsigned long flags;
	int ewake = 0;
	bool pwake = false;

	spin_lock_irqsave(&ep->lock, flags);
	/* A one-shot item after its delivery: nothing but private bits left. */
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;

	if (ep->ovflist != EP_NOT_LINKED) {
		/* A transfer runs: park the item until it is done. */
		if (epi->next == EP_NOT_LINKED) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
		}
	} else if (!ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
	}

	if (waitqueue_active(&ep->wq)) {
		if ((epi->event.events & EP_EXCLUSIVE) && !(pollflags & POLL_FREEING)) {
			switch (pollflags & (POLLIN | POLLOUT)) {
			case POLLIN:
				if (epi->event.events & POLLIN)
					ewake = 1;
				break;
			case POLLOUT:
				if (epi->event.events & POLLOUT)
					ewake = 1;
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		wake_up(&ep->wq);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake = true;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		wake_up_poll(&ep->poll_wait, POLLIN);

	if (!(epi->event.events & EP_EXCLUSIVE))
		ewake = 1;

	if (pollflags & POLL_FREEING) {
		/* The queue is going away: unhook now, and let removal skip it later. */
		list_del_init(&wait->entry);
		smp_store_release(&container_of(wait, struct eppoll_entry, wait)->whead, nullptr);
	}
	return ewake;
}

static void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt);

struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

static void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt)
{
	struct epitem *epi = container_of(pt, struct ep_pqueue, pt)->epi;
	struct eppoll_entry *pwq;
	if (epi->nwait >= 0 && (pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
		init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
		pwq->whead = whead;
		pwq->base = epi;
		if (epi->event.events & EP_EXCLUSIVE)
			add_wait_queue_exclusive(whead, &pwq->wait);
		else
			add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		epi->nwait = -1;
	}
}

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	rcu_read_lock();
	wait_queue_head_t *whead = smp_load_acquire(&pwq->whead);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

static void ep_unregister_pollwait(struct eventpoll *ep, struct epitem *epi)
{
	struct list_head *lsthead = &epi->pwqlist;
	while (!list_empty(lsthead)) {
		struct eppoll_entry *pwq = list_first_entry(lsthead, struct eppoll_entry, llink);
		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

/* --- transfers of the ready list ---------------------------------------------------------------- */

static __poll_t ep_item_poll(struct epitem *epi, poll_table *pt, int depth);

typedef __poll_t (*ep_scan_proc)(struct eventpoll *, struct list_head *, void *, int);

static __poll_t ep_scan_ready_list(struct eventpoll *ep, ep_scan_proc sproc, void *priv, int depth,
				   bool ep_locked)
{
	__poll_t res;
	struct epitem *epi, *nepi;
	LIST_HEAD(txlist);
	bool pwake = false;

	if (!ep_locked)
		mutex_lock(&ep->mtx);

	spin_lock_irq(&ep->lock);
	list_splice_init(&ep->rdllist, &txlist);
	WRITE_ONCE(ep->ovflist, nullptr);
	spin_unlock_irq(&ep->lock);

	res = (*sproc)(ep, &txlist, priv, depth);

	spin_lock_irq(&ep->lock);
	/* Items that became ready meanwhile: the list is newest first, so head insertion
	 * restores their arrival order. */
	for (epi = READ_ONCE(ep->ovflist); epi != nullptr; epi = nepi) {
		nepi = epi->next;
		epi->next = EP_NOT_LINKED;
		if (!ep_is_linked(epi))
			list_add(&epi->rdllink, &ep->rdllist);
	}
	WRITE_ONCE(ep->ovflist, EP_NOT_LINKED);
	list_splice(&txlist, &ep->rdllist);
	if (!list_empty(&ep->rdllist)) {
		if (waitqueue_active(&ep->wq))
			wake_up(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake = true;
	}
	spin_unlock_irq(&ep->lock);

	if (!ep_locked)
		mutex_unlock(&ep->mtx);
	if (pwake)
		wake_up_poll(&ep->poll_wait, POLLIN);
	return res;
}

static __poll_t ep_read_events_proc(struct eventpoll *ep, struct list_head *head, void *priv, int depth)
{
	struct epitem *epi, *tmp;
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		if (ep_item_poll(epi, &pt, depth + 1))
			return POLLIN | POLLRDNORM;
		/* Not really ready: drop it from the ready set. */
		list_del_init(&epi->rdllink);
	}
	return 0;
}

static __poll_t ep_item_poll(struct epitem *epi, poll_table *pt, int depth)
{
	pt->_key = epi->event.events;
	if (!is_file_epoll(epi->ffd.file))
		return vfs_poll(epi->ffd.file, pt) & epi->event.events;
	struct eventpoll *ep = (struct eventpoll *)epi->ffd.file->private_data;
	poll_wait(epi->ffd.file, &ep->poll_wait, pt);
	bool locked = pt && (pt->_qproc == ep_ptable_queue_proc);
	return ep_scan_ready_list(ep, ep_read_events_proc, nullptr, depth, locked) & epi->event.events;
}

static __poll_t ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	poll_wait(file, &ep->poll_wait, wait);
	/* Inserted into another instance: epoll_ctl already holds our mutex. */
	bool locked = wait && (wait->_qproc == ep_ptable_queue_proc);
	return ep_scan_ready_list(ep, ep_read_events_proc, nullptr, 0, locked);
}

struct ep_send_events_data {
	int maxevents;
	user_ptr<struct epoll_event> events;
	int res;
};

static __poll_t ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv, int depth)
{
	struct ep_send_events_data *esed = (struct ep_send_events_data *)priv;
	struct epitem *epi, *tmp;
	user_ptr<struct epoll_event> uevent = esed->events;
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);
	esed->res = 0;
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		if (esed->res >= esed->maxevents)
			break;
		list_del_init(&epi->rdllink);
		__poll_t revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		struct epoll_event ev;
		ev.events = revents;
		ev.data = epi->event.data;
		if (copy_to_user(uevent, &ev, sizeof(ev))) {
			list_add(&epi->rdllink, head);
			if (!esed->res)
				esed->res = -EFAULT;
			return 0;
		}
		esed->res++;
		uevent++;
		if (epi->event.events & EP_ONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EP_EDGE))
			/* Level-triggered: back on the ready list for the next wait. Callbacks use
			 * the overflow list during the transfer, so the ready list is ours. */
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	return 0;
}

static int ep_send_events(struct eventpoll *ep, user_ptr<struct epoll_event> events, int maxevents)
{
	struct ep_send_events_data esed;
	esed.maxevents = maxevents;
	esed.events = events;
	ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
	return esed.res;
}

/* --- items -------------------------------------------------------------------------------------- */

static void epi_rcu_free(struct rcu_head *head)
{
	struct epitem *epi = container_of(head, struct epitem, rcu);
	kmem_cache_free(epi_cache, epi);
}

static int ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	struct file *file = epi->ffd.file;
	ep_unregister_pollwait(ep, epi);

	spin_lock(&file->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);

	rb_erase_cached(&epi->rbn, &ep->rbr);

	spin_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);

	call_rcu(&epi->rcu, epi_rcu_free);
	atomic_long_add(-1, &ep->user->epoll_watches);
	return 0;
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct epoll_filefd ffd = { file, fd };
	for (struct rb_node *rbp = ep->rbr.rb_root.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*p) {
		parent = *p;
		struct epitem *epic = rb_entry(parent, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&epi->ffd, &epic->ffd);
		if (kcmp > 0) {
			p = &parent->rb_right;
			leftmost = false;
		} else {
			p = &parent->rb_left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

/* Counts the wake-up paths that reach a watched file through nested instances. */
static int path_count_inc(int nests)
{
	/* Paths straight from the file are not limited. */
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

static int reverse_path_check_proc(struct file *file, int depth)
{
	int error = 0;
	struct epitem *epi;
	if (depth > EP_NEST_MAX)
		return -1;
	rcu_read_lock();
	list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
		struct file *child_file = epi->ep->file;
		if (is_file_epoll(child_file)) {
			if (list_empty(&child_file->f_ep_links)) {
				if (path_count_inc(depth)) {
					error = -1;
					break;
				}
			} else {
				error = reverse_path_check_proc(child_file, depth + 1);
			}
			if (error != 0)
				break;
		} else {
			pr_err("reverse_path_check_proc: file is not an ep!\n");
		}
	}
	rcu_read_unlock();
	return error;
}

static int reverse_path_check(void)
{
	struct file *current_file;
	list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
		for (int i = 0; i <= EP_NEST_MAX; i++)
			path_count[i] = 0;
		int error = reverse_path_check_proc(current_file, 0);
		if (error)
			return error;
	}
	return 0;
}

static int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
		     int full_check)
{
	int error, pwake = 0;
	__poll_t revents;
	struct epitem *epi;
	struct ep_pqueue epq;

	if (unlikely((unsigned long)atomic_long_read(&ep->user->epoll_watches) >= max_user_watches))
		return -ENOSPC;
	epi = (struct epitem *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;

	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd.file = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_NOT_LINKED;

	spin_lock(&tfile->f_lock);
	list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);

	ep_rbtree_insert(ep, epi);

	error = -EINVAL;
	if (full_check && reverse_path_check())
		goto error_remove_epi;

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	revents = ep_item_poll(epi, &epq.pt, 1);

	error = -ENOMEM;
	if (epi->nwait < 0)
		goto error_unregister;

	spin_lock_irq(&ep->lock);
	if (revents && !ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			wake_up(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irq(&ep->lock);

	atomic_long_inc(&ep->user->epoll_watches);
	if (pwake)
		wake_up_poll(&ep->poll_wait, POLLIN);
	return 0;

error_unregister:
	ep_unregister_pollwait(ep, epi);
error_remove_epi:
	spin_lock(&tfile->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&tfile->f_lock);
	rb_erase_cached(&epi->rbn, &ep->rbr);
	spin_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);
	/* The file's list is walked under RCU: free after a grace period. */
	call_rcu(&epi->rcu, epi_rcu_free);
	return error;
}

static int ep_modify(struct eventpoll *ep, struct epitem *epi, const struct epoll_event *event)
{
	int pwake = 0;
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);

	epi->event.events = event->events;
	epi->event.data = event->data;
	/* The new mask must be visible before the poll below, against a racing callback. */
	smp_mb();

	if (ep_item_poll(epi, &pt, 1)) {
		spin_lock_irq(&ep->lock);
		if (!ep_is_linked(epi)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			if (waitqueue_active(&ep->wq))
				wake_up(&ep->wq);
			if (waitqueue_active(&ep->poll_wait))
				pwake++;
		}
		spin_unlock_irq(&ep->lock);
	}
	if (pwake)
		wake_up_poll(&ep->poll_wait, POLLIN);
	return 0;
}

/* --- instances ---------------------------------------------------------------------------------- */

static void ep_free(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		wake_up_poll(&ep->poll_wait, POLLIN);

	mutex_lock(&epmutex);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		ep_unregister_pollwait(ep, epi);
		cond_resched();
	}
	mutex_lock(&ep->mtx);
	struct rb_node *rbp;
	while ((rbp = rb_first_cached(&ep->rbr)) != nullptr) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		ep_remove(ep, epi);
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);
	free_uid(ep->user);
	kfree(ep);
}

static int ep_eventpoll_release(struct inode *inode, struct file *file)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	if (ep)
		ep_free(ep);
	return 0;
}

static void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		struct inode *inode = file_inode(epi->ffd.file);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n",
			   epi->ffd.fd, epi->event.events, (unsigned long long)epi->event.data,
			   (long long)epi->ffd.file->f_pos, inode->i_ino, inode->i_sb->s_dev);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

void eventpoll_release_file(struct file *file)
{
	struct epitem *epi, *next;
	mutex_lock(&epmutex);
	list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
		struct eventpoll *ep = epi->ep;
		mutex_lock(&ep->mtx);
		ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

static int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (unlikely(!ep))
		return -ENOMEM;
	ep->user = get_current_user();
	mutex_init(&ep->mtx);
	spin_lock_init(&ep->lock);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT_CACHED;
	ep->ovflist = EP_NOT_LINKED;
	*pep = ep;
	return 0;
}

static long do_epoll_create(int flags)
{
	struct eventpoll *ep = nullptr;
	if (flags & ~EP_CLOEXEC)
		return -EINVAL;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		ep_free(ep);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep,
					       O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		ep_free(ep);
		return PTR_ERR(file);
	}
	ep->file = file;
	fd_install(fd, file);
	return fd;
}

static long sys_epoll_create1(int flags) { return do_epoll_create(flags); }

static long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

/* --- loop and depth checks ---------------------------------------------------------------------- */

/*
 * Walks what `ep` watches. `origin` is the instance being added to: reaching it again is a
 * loop. `nests` counts the instances on the current chain.
 */
static int ep_loop_check_proc(struct eventpoll *ep, struct eventpoll *origin, int nests)
{
	int error = 0;
	mutex_lock(&ep->mtx);
	ep->gen = loop_check_gen;
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		struct file *f = epi->ffd.file;
		if (is_file_epoll(f)) {
			struct eventpoll *ep_tovisit = (struct eventpoll *)f->private_data;
			if (ep_tovisit == origin || nests >= EP_NEST_MAX + 1) {
				error = -1;
				break;
			}
			if (ep_tovisit->gen == loop_check_gen)
				continue;
			error = ep_loop_check_proc(ep_tovisit, origin, nests + 1);
			if (error != 0)
				break;
		} else {
			/* Non-epoll files reached here get their wake-up paths counted later. */
			if (list_empty(&f->f_tfile_llink) && get_file_unless_dead(f))
				list_add(&f->f_tfile_llink, &tfile_check_list);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
	return ep_loop_check_proc((struct eventpoll *)file->private_data, ep, 1);
}

static void clear_tfile_check_list(void)
{
	while (!list_empty(&tfile_check_list)) {
		struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
		list_del_init(&file->f_tfile_llink);
		fput(file);
	}
}

static inline bool epoll_op_has_event(int op) { return op != EP_CTL_DEL; }

static long do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds)
{
	int error;
	int full_check = 0;
	struct eventpoll *ep, *tep = nullptr;
	struct epitem *epi;

	struct fd f = fdget(epfd);
	if (!f.file)
		return -EBADF;
	struct fd tf = fdget(fd);
	error = -EBADF;
	if (!tf.file)
		goto error_fput;

	error = -EPERM;
	if (!file_can_poll(tf.file))
		goto error_tgt_fput;

	if (epoll_op_has_event(op) && (epds->events & EP_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EP_WAKEUP;

	error = -EINVAL;
	if (f.file == tf.file || !is_file_epoll(f.file))
		goto error_tgt_fput;

	if (epoll_op_has_event(op) && (epds->events & EP_EXCLUSIVE)) {
		if (op == EP_CTL_MOD)
			goto error_tgt_fput;
		if (op == EP_CTL_ADD &&
		    (is_file_epoll(tf.file) || (epds->events & ~EP_EXCLUSIVE_ALLOWED)))
			goto error_tgt_fput;
	}

	ep = (struct eventpoll *)f.file->private_data;

	mutex_lock(&ep->mtx);
	if (op == EP_CTL_ADD) {
		if (!list_empty(&f.file->f_ep_links) || ep->gen == loop_check_gen ||
		    is_file_epoll(tf.file)) {
			mutex_unlock(&ep->mtx);
			mutex_lock(&epmutex);
			full_check = 1;
			if (is_file_epoll(tf.file)) {
				error = -ELOOP;
				if (ep_loop_check(ep, tf.file) != 0)
					goto error_tgt_fput;
			} else {
				get_file(tf.file);
				list_add(&tf.file->f_tfile_llink, &tfile_check_list);
			}
			mutex_lock(&ep->mtx);
			if (is_file_epoll(tf.file)) {
				tep = (struct eventpoll *)tf.file->private_data;
				mutex_lock(&tep->mtx);
			}
		}
	}

	epi = ep_find(ep, tf.file, fd);

	error = -EINVAL;
	switch (op) {
	case EP_CTL_ADD:
		if (!epi) {
			epds->events |= POLLERR | POLLHUP;
			error = ep_insert(ep, epds, tf.file, fd, full_check);
		} else {
			error = -EEXIST;
		}
		break;
	case EP_CTL_DEL:
		if (epi)
			error = ep_remove(ep, epi);
		else
			error = -ENOENT;
		break;
	case EP_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EP_EXCLUSIVE)) {
				epds->events |= POLLERR | POLLHUP;
				error = ep_modify(ep, epi, epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	if (tep != nullptr)
		mutex_unlock(&tep->mtx);
	mutex_unlock(&ep->mtx);

error_tgt_fput:
	if (full_check) {
		clear_tfile_check_list();
		loop_check_gen++;
		mutex_unlock(&epmutex);
	}
	fdput(tf);
error_fput:
	fdput(f);
	return error;
}

static long sys_epoll_ctl(int epfd, int op, int fd, user_ptr<struct epoll_event> event)
{
	struct epoll_event epds;
	if (epoll_op_has_event(op) && copy_from_user(&epds, event, sizeof(struct epoll_event)))
		return -EFAULT;
	return do_epoll_ctl(epfd, op, fd, &epds);
}

/* --- waiting ------------------------------------------------------------------------------------ */

static int ep_poll(struct eventpoll *ep, user_ptr<struct epoll_event> events, int maxevents, long timeout)
{
	int res = 0, eavail, timed_out = 0;
	u64 slack = 0;
	wait_queue_entry_t wait;
	ktime_t expires, *to = nullptr;

	if (timeout > 0) {
		struct timespec64 end_time;
		struct timespec64 ts = { timeout / MSEC_PER_SEC, (timeout % MSEC_PER_SEC) * NSEC_PER_MSEC };
		ktime_get_ts64(&end_time);
		end_time = timespec64_add_safe(end_time, ts);
		slack = select_estimate_accuracy(&end_time);
		to = &expires;
		*to = timespec64_to_ktime(end_time);
	} else if (timeout == 0) {
		timed_out = 1;
		spin_lock_irq(&ep->lock);
		eavail = ep_events_available(ep);
		spin_unlock_irq(&ep->lock);
		goto send_events;
	}

fetch_events:
	eavail = ep_events_available(ep);
	if (eavail)
		goto send_events;

	do {
		if (fatal_signal_pending(current)) {
			res = -EINTR;
			break;
		}
		init_wait_entry(&wait, WAITQ_EXCLUSIVE);
		wait.func = autoremove_wake_function;
		spin_lock_irq(&ep->wq.lock);
		/* The latest sleeper is woken first. */
		__add_wait_queue(&ep->wq, &wait);
		set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&ep->wq.lock);

		eavail = ep_events_available(ep);
		if (!eavail) {
			if (signal_pending(current))
				res = -EINTR;
			else if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
				timed_out = 1;
			else
				eavail = 1;
		}
		__set_current_state(TASK_RUNNING);
		if (!list_empty(&wait.entry)) {
			spin_lock_irq(&ep->wq.lock);
			list_del_init(&wait.entry);
			spin_unlock_irq(&ep->wq.lock);
		}
		if (res || timed_out)
			break;
		eavail = eavail || ep_events_available(ep);
	} while (!eavail);

send_events:
	if (!res && eavail) {
		res = ep_send_events(ep, events, maxevents);
		if (!res && !timed_out)
			goto fetch_events;
	}
	return res;
}

static int do_epoll_wait(int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_EVENTS_MAX)
		return -EINVAL;
	if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	struct fd f = fdget(epfd);
	if (!f.file)
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(f.file))
		error = ep_poll((struct eventpoll *)f.file->private_data, events, maxevents, timeout);
	fdput(f);
	return error;
}

static long sys_epoll_wait(int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout)
{
	return do_epoll_wait(epfd, events, maxevents, timeout);
}

static long sys_epoll_pwait(int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout,
			    user_ptr<const sigset_t> sigmask, size_t sigsetsize)
{
	int error = set_user_sigmask(sigmask, sigsetsize);
	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, timeout);
	/* Interrupted: the old mask comes back after the handler ran. */
	if (error != -EINTR)
		restore_saved_sigmask();
	return error;
}

SYSCALL_ENTRY64(__x64_sys_epoll_create1, sys_epoll_create1)
SYSCALL_ENTRY32(__ia32_sys_epoll_create1, sys_epoll_create1)
SYSCALL_ENTRY64(__x64_sys_epoll_create, sys_epoll_create)
SYSCALL_ENTRY32(__ia32_sys_epoll_create, sys_epoll_create)
SYSCALL_ENTRY64(__x64_sys_epoll_ctl, sys_epoll_ctl)
SYSCALL_ENTRY32(__ia32_sys_epoll_ctl, sys_epoll_ctl)
SYSCALL_ENTRY64(__x64_sys_epoll_wait, sys_epoll_wait)
SYSCALL_ENTRY32(__ia32_sys_epoll_wait, sys_epoll_wait)
SYSCALL_ENTRY64(__x64_sys_epoll_pwait, sys_epoll_pwait)
SYSCALL_ENTRY32(__ia32_sys_epoll_pwait, sys_epoll_pwait)

static long long_zero = 0;
static long long_max = 0x7fffffffffffffffL;
static struct ctl_table epoll_table[] = {
	{ "max_user_watches", &max_user_watches, sizeof(max_user_watches), 0644, nullptr,
	  proc_doulongvec_minmax, nullptr, &long_zero, &long_max },
	{},
};

static int __init eventpoll_init(void)
{
	register_sysctl_init("fs/epoll", epoll_table);
	/* 4% of low memory, at 200 bytes per registration. */
	max_user_watches = ((totalram_pages() / 25) << PAGE_SHIFT) / 200;
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC,
				      nullptr);
	return 0;
}
fs_initcall(eventpoll_init);

/*
 * The file registered in an epoll instance under descriptor number `tfd`, the `toff`-th such
 * registration counting from 0 (no reference taken; for comparison only). -ENOENT when absent.
 */
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff)
{
	if (!is_file_epoll(file))
		return (struct file *)ERR_PTR(-EINVAL);
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	struct file *found = (struct file *)ERR_PTR(-ENOENT);
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		if (epi->ffd.fd == tfd) {
			if (toff == 0) {
				found = epi->ffd.file;
				break;
			}
			toff--;
		}
	}
	mutex_unlock(&ep->mtx);
	return found;
}
