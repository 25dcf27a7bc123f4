/*
 * POSIX clocks and per-process timers: the clock operations table `k_clock`, the timer
 * object `k_itimer`, CPU-time timers, interval timers and the per-process timer state.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/time64.h>
#include <quarn/timex.h>
#include <quarn/hrtimer.h>
#include <quarn/timerqueue.h>
#include <quarn/rcupdate.h>
#include <quarn/alarmtimer.h>

#include <quarn/signal_types.h>
#include <quarn/pending_sig.h>

struct task_struct;

/* --- signals of timers ------------------------------------------------------------------- */
#define SIGALRM   14
#define SIGVTALRM 26
#define SIGPROF   27
#define SIGXCPU   24
#define SIGKILL_TIMER 9
#define SIGRTMAX_TIMER 64

#define SIGEV_SIGNAL    0
#define SIGEV_NONE      1
#define SIGEV_THREAD    2
#define SIGEV_THREAD_ID 4

#define SI_TIMER (-2)

/* The user's notification request (64 bytes). */
struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid;
	} _sigev_un;
};
static_assert(sizeof(struct sigevent) == 64);

/* The timer signal's queue entry is the signal code's `sigqueue`, preallocated per timer. */

/* --- CPU-time timers ---------------------------------------------------------------------- */
#define CPUCLOCK_PROF  0
#define CPUCLOCK_VIRT  1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX   3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_CLOCK_MASK 3
#define CLOCKFD 3
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)

#define CPUCLOCK_PID(clock)       ((pid_t)~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock)     ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock)  MAKE_PROCESS_CPUCLOCK(tid, (clock) | CPUCLOCK_PERTHREAD_MASK)

struct cpu_timer {
	struct timerqueue_node node; /* expires: ns of the sampled clock, 0 = off */
	struct timerqueue_head *head; /* queue it is on, or null */
	struct task_struct *task;     /* referenced */
	struct list_head elist;
	int firing; /* 1 collected for firing, -1 a set/delete met it firing */
};

struct posix_cputimer_base {
	u64 nextevt; /* U64_MAX: nothing */
	struct timerqueue_head tqhead;
};

struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
	unsigned int timers_active;
	unsigned int expiry_active;
};

struct cpu_itimer {
	u64 expires; /* 0 = off */
	u64 incr;
};

/* --- the timer object ------------------------------------------------------------------- */
struct k_clock;
struct signal_timers;

struct k_itimer {
	struct list_head list;
	struct hlist_node t_hash;
	spinlock_t it_lock;
	const struct k_clock *kclock;
	clockid_t it_clock;
	int it_id;
	int it_active;
	s64 it_overrun;
	s64 it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	ktime_t it_interval;
	struct signal_timers *it_signal;
	union {
		struct task_struct *it_pid;     /* signal target, referenced */
		struct task_struct *it_process; /* the sleeper of a CPU-clock nanosleep */
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
		} real;
		struct cpu_timer cpu;
		struct {
			struct alarm alarmtimer;
		} alarm;
	} it;
	struct rcu_head rcu;
};

struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec64 *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec64 *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec64 *tp);
	int (*clock_adj)(const clockid_t which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, const struct timespec64 *tp);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_posix_dynamic;
extern const struct k_clock clock_process;
extern const struct k_clock clock_thread;
extern const struct k_clock alarm_clock;

/*
 * The timer half of a process record: POSIX timers, ITIMER_REAL and the CPU interval timers.
 * Its spin lock stands for the process's signal-hand lock.
 */
struct signal_timers {
	spinlock_t siglock;
	int posix_timer_id;
	struct list_head posix_timers;
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	struct cpu_itimer it[2];
	struct posix_cputimers posix_cputimers;
	struct task_struct *leader; /* the thread-group leader owning it */
};

void signal_timers_init(struct signal_timers *sig, struct task_struct *leader);
/* The timer state of the current task's process. */
struct signal_timers *current_signal_timers(void);
/* The timer state of a task's process, or null when the process has none (any more). */
struct signal_timers *task_signal_timers(struct task_struct *p);

/* Signal delivery (the signal code provides these). */
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *target, enum pid_type type);
int send_timer_signal(int sig, struct task_struct *target, enum pid_type type);

/* --- generic timer operations -------------------------------------------------------------- */
int posix_timer_event(struct k_itimer *timr, int si_private);
void posixtimer_rearm(struct kernel_siginfo *info);
void exit_itimers(struct signal_timers *sig);
/* At release of a task: unlink the CPU timers queued on the thread, on the process. */
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
/* At release of a task: stop its timers and free its timer record. */
void release_task_timers(struct task_struct *p);

int do_timer_create(clockid_t which_clock, struct sigevent *event, user_ptr<int> created_timer_id);
int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64,
		     struct itimerspec64 *old_spec64);
int do_timer_gettime(int timer_id, struct itimerspec64 *setting);
int do_timer_getoverrun(int timer_id);
int do_timer_delete(int timer_id);

const struct k_clock *clockid_to_kclock(const clockid_t id);
int do_clock_gettime(clockid_t which_clock, struct timespec64 *tp);
int do_clock_settime(clockid_t which_clock, const struct timespec64 *tp);
int do_clock_getres(clockid_t which_clock, struct timespec64 *tp);
int do_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *ktx);
int do_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *t);

/* --- CPU-time clocks ---------------------------------------------------------------------- */
void posix_cputimers_init(struct posix_cputimers *pct);
void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit);
u64 cpu_clock_sample(const clockid_t clkid, struct task_struct *p);
u64 bump_cpu_timer(struct k_itimer *timer, u64 now);
void collect_posix_cputimers(struct posix_cputimers *pct, u64 *samples, struct list_head *firing);
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval);
void run_posix_cpu_timers(void);

/* --- interval timers ---------------------------------------------------------------------- */
#define ITIMER_REAL    0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF    2

struct __kernel_old_itimerval {
	struct __kernel_old_timeval it_interval;
	struct __kernel_old_timeval it_value;
};

int do_getitimer(int which, struct __kernel_old_itimerval *value);
int do_setitimer(int which, struct __kernel_old_itimerval *value, struct __kernel_old_itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);

/* --- time of day ------------------------------------------------------------------------- */
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);
void timekeeping_warp_clock(void);
int get_itimerspec64(struct itimerspec64 *it, user_ptr<const struct __kernel_itimerspec> uit);
int get_old_itimerspec32(struct itimerspec64 *its, user_ptr<const struct old_itimerspec32> uits);

void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct __kernel_old_itimerval *const value);
void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct __kernel_old_itimerval *const value, struct __kernel_old_itimerval *const ovalue);
