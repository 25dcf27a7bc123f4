/*
 * Saving and formatting stack traces: a known call chain is found in the saved trace at the
 * return addresses its functions recorded themselves (__builtin_return_address), with skip
 * counts, a full array and an exception frame; another task's trace starts in its switch
 * frame and reaches the function it sleeps in; formatting into a short buffer reports the
 * length the output needed.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/stacktrace.h>
#include <asm/stacktrace.h>
#include <asm/segment.h>

#define CHAIN_MAX 32

/* What the innermost function of the chain saw. */
struct chain_result {
	unsigned long entries[CHAIN_MAX];
	unsigned int n;
	unsigned long ret_into_b; /* return address of chain_c, inside chain_b */
	unsigned long ret_into_a; /* return address of chain_b, inside chain_a */
	unsigned long c_start;    /* chain_c's entry address */
};

enum chain_mode { SAVE, SAVE_TSK_SELF, SAVE_REGS };

struct chain_args {
	enum chain_mode mode;
	unsigned int size, skip;
	unsigned long regs_ip;
	struct chain_result *r;
};

static noinline void chain_c(struct chain_args *a)
{
	struct chain_result *r = a->r;
	r->ret_into_b = (unsigned long)__builtin_return_address(0);
	r->c_start = (unsigned long)&chain_c;
	if (a->mode == SAVE) {
		r->n = stack_trace_save(r->entries, a->size, a->skip);
	} else if (a->mode == SAVE_TSK_SELF) {
		r->n = stack_trace_save_tsk(current, r->entries, a->size, a->skip);
	} else {
		/* An exception frame as an interrupt of this function would have left it. */
		struct pt_regs regs = {};
		regs.ip = a->regs_ip;
		regs.cs = __KERNEL_CS;
		regs.bp = (unsigned long)__builtin_frame_address(0);
		regs.sp = (unsigned long)current_stack_pointer_addr();
		r->n = stack_trace_save_regs(&regs, r->entries, a->size, a->skip);
	}
	barrier(); /* no tail call: the return into this function is part of the chain */
}

static noinline void chain_b(struct chain_args *a)
{
	a->r->ret_into_a = (unsigned long)__builtin_return_address(0);
	chain_c(a);
	barrier();
}

static noinline void chain_a(struct chain_args *a)
{
	chain_b(a);
	barrier();
}

/* Not inlined: entries up to the return into this function are the same for every caller. */
static noinline void run_chain(struct chain_args a, struct chain_result *r)
{
	memset(r, 0, sizeof(*r));
	a.r = r;
	chain_a(&a);
	barrier();
}

/* chain_c, chain_b, chain_a, run_chain: the entries every run shares. */
#define CHAIN_SHARED 4U

/* An address just after a call inside chain_c: within a few hundred bytes of its start. */
static bool in_chain_c(const struct chain_result *r, unsigned long addr)
{
	return addr > r->c_start && addr < r->c_start + 512;
}

static void save_finds_the_call_chain(struct ktest *t)
{
	static const enum chain_mode modes[] = { SAVE, SAVE_TSK_SELF };
	for (enum chain_mode mode : modes) {
		struct chain_result r;
		run_chain({ mode, CHAIN_MAX, 0, 0, nullptr }, &r);
		if (!KEXPECT_GE(t, r.n, 3U))
			continue;
		/* The saving function itself is not reported: the trace starts in its caller. */
		if (!in_chain_c(&r, r.entries[0]))
			ktest_fail(t, __FILE__, __LINE__, "mode %d: first entry %lx not in chain_c at %lx",
				   mode, r.entries[0], r.c_start);
		KEXPECT_EQ(t, r.entries[1], r.ret_into_b);
		KEXPECT_EQ(t, r.entries[2], r.ret_into_a);
	}
}

/* Skipping drops leading entries only; a full array ends the walk with exactly its size. */
static void save_skip_and_size(struct ktest *t)
{
	struct chain_result full;
	run_chain({ SAVE, CHAIN_MAX, 0, 0, nullptr }, &full);
	KASSERT_GE(t, full.n, 5U);

	static const struct {
		unsigned int size, skip;
	} cases[] = { { CHAIN_MAX, 1 }, { CHAIN_MAX, 2 }, { CHAIN_MAX, 3 }, { 2, 0 }, { 2, 1 }, { 1, 2 }, { 0, 0 } };
	for (const auto &c : cases) {
		struct chain_result r;
		run_chain({ SAVE, c.size, c.skip, 0, nullptr }, &r);
		unsigned int want = min(c.size, full.n - c.skip);
		if (r.n != want) {
			ktest_fail(t, __FILE__, __LINE__, "size %u skip %u: %u entries, want %u", c.size,
				   c.skip, r.n, want);
			continue;
		}
		for (unsigned int i = 0; i < r.n && i + c.skip < CHAIN_SHARED; i++)
			if (r.entries[i] != full.entries[i + c.skip])
				ktest_fail(t, __FILE__, __LINE__, "size %u skip %u: entry %u is %lx, want %lx",
					   c.size, c.skip, i, r.entries[i], full.entries[i + c.skip]);
		for (unsigned int i = r.n; i < CHAIN_MAX; i++)
			if (r.entries[i])
				ktest_fail(t, __FILE__, __LINE__, "size %u skip %u: entry %u written", c.size,
					   c.skip, i);
	}
}

/* From an exception frame: its ip first, then the frames above it; skip drops the ip. */
static void save_regs_starts_at_the_frame(struct ktest *t)
{
	const unsigned long ip = (unsigned long)&chain_c + 1;
	struct chain_result r;
	run_chain({ SAVE_REGS, CHAIN_MAX, 0, ip, nullptr }, &r);
	KASSERT_GE(t, r.n, 3U);
	KEXPECT_EQ(t, r.entries[0], ip);
	KEXPECT_EQ(t, r.entries[1], r.ret_into_b);
	KEXPECT_EQ(t, r.entries[2], r.ret_into_a);

	run_chain({ SAVE_REGS, CHAIN_MAX, 1, ip, nullptr }, &r);
	KASSERT_GE(t, r.n, 2U);
	KEXPECT_EQ(t, r.entries[0], r.ret_into_b);
}

/* --- another task ---------------------------------------------------------------------------- */

static DECLARE_COMPLETION(sleeper_ready);
static unsigned long sleeper_ret; /* return address of sleeper_wait, inside sleeper_fn */

static noinline void sleeper_wait(void)
{
	WRITE_ONCE(sleeper_ret, (unsigned long)__builtin_return_address(0));
	set_current_state(TASK_INTERRUPTIBLE);
	complete(&sleeper_ready);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

static int sleeper_fn(void *unused)
{
	sleeper_wait();
	barrier();
	return 0;
}

static bool trace_has(const unsigned long *e, unsigned int n, unsigned long addr)
{
	for (unsigned int i = 0; i < n; i++)
		if (e[i] == addr)
			return true;
	return false;
}

/*
 * A sleeping task's trace starts at the resume address of its switch frame (unless that lies
 * in the scheduler's own functions, which save_tsk passes over) and reaches the function it
 * sleeps in; the reliable walk of it succeeds and starts at the switch frame. An exited task
 * whose stack was released gives an empty trace.
 */
static void save_tsk_of_a_sleeping_task(struct ktest *t)
{
	reinit_completion(&sleeper_ready);
	struct task_struct *k = kthread_run(sleeper_fn, nullptr, "st-sleeper");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	wait_for_completion(&sleeper_ready);
	while (!wait_task_inactive(k, TASK_INTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);

	unsigned long e[CHAIN_MAX] = {};
	unsigned int n = stack_trace_save_tsk(k, e, CHAIN_MAX, 0);
	const struct inactive_task_frame *frame = (const struct inactive_task_frame *)k->thread.sp;
	unsigned long resume = frame->ret_addr;
	if (KEXPECT_GT(t, n, 1U)) {
		if (!in_sched_functions(resume))
			KEXPECT_EQ(t, e[0], resume);
		KEXPECT_TRUE(t, trace_has(e, n, READ_ONCE(sleeper_ret)));
	}

	unsigned long rel[CHAIN_MAX] = {};
	int rn = stack_trace_save_tsk_reliable(k, rel, CHAIN_MAX);
	if (KEXPECT_GT(t, rn, 1)) {
		KEXPECT_EQ(t, rel[0], resume);
		KEXPECT_TRUE(t, trace_has(rel, (unsigned int)rn, READ_ONCE(sleeper_ret)));
	}

	/* Skipping works on another task too, with no extra entry dropped. */
	unsigned long s[CHAIN_MAX] = {};
	unsigned int sn = stack_trace_save_tsk(k, s, CHAIN_MAX, 1);
	KEXPECT_EQ(t, sn + 1, n);
	KEXPECT_EQ(t, s[0], e[1]);

	/* Once it has exited and its stack is gone, there is nothing to walk. */
	get_task_struct(k);
	KEXPECT_EQ(t, kthread_stop(k), 0);
	wait_task_inactive(k, 0);
	while (READ_ONCE(k->stack))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, stack_trace_save_tsk(k, e, CHAIN_MAX, 0), 0U);
	KEXPECT_EQ(t, stack_trace_save_tsk_reliable(k, rel, CHAIN_MAX), 0);
	put_task_struct(k);
}

/* --- user stacks ----------------------------------------------------------------------------- */

static void save_user_of_a_kernel_thread_is_empty(struct ktest *t)
{
	unsigned long e[4] = {};
	KEXPECT_TRUE(t, (current->flags & PF_KTHREAD) != 0);
	KEXPECT_EQ(t, stack_trace_save_user(e, 4), 0U);
	KEXPECT_EQ(t, e[0], 0UL);
}

/* The user walk reports ip, then stops at a frame it must not or cannot read. */
static void user_walk_stops_at_bad_frames(struct ktest *t)
{
	static const struct {
		unsigned long bp, sp;
		const char *what;
	} cases[] = {
		{ 0x7ff000001000UL, 0x7ff000002000UL, "frame pointer below the stack pointer" },
		{ 0x7ffffffff000UL - 8, 0x7ff000000000UL, "frame crossing the user limit" },
		{ 0xffffffff81000000UL, 0x7ff000000000UL, "kernel address" },
		{ 0x7ff000004000UL, 0x7ff000000000UL, "unmapped frame" },
	};
	for (const auto &c : cases) {
		struct pt_regs regs = {};
		regs.ip = 0x401000;
		regs.bp = c.bp;
		regs.sp = c.sp;
		unsigned long e[4] = {};
		struct stacktrace_cookie cookie = { .store = e, .size = 4, .skip = 0, .len = 0 };
		arch_stack_walk_user(stack_trace_consume_entry, &cookie, &regs);
		if (cookie.len != 1 || e[0] != 0x401000)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u entries, first %lx", c.what, cookie.len, e[0]);
	}
}

/* --- formatting ------------------------------------------------------------------------------ */

static void snprint_reports_the_needed_length(struct ktest *t)
{
	const unsigned long e[3] = { 0xffffffff81000010UL, 0xffffffff81000020UL, 0xffffffff81000030UL };
	char line[3][64];
	int len[3];
	for (int i = 0; i < 3; i++)
		len[i] = snprintf(line[i], sizeof(line[i]), "%*c%pS\n", 1 + 2, ' ', (void *)e[i]);

	char big[256];
	KEXPECT_EQ(t, stack_trace_snprint(big, sizeof(big), e, 3, 2), len[0] + len[1] + len[2]);
	KEXPECT_EQ(t, strncmp(big, line[0], (size_t)len[0]), 0);
	KEXPECT_EQ(t, strncmp(big + len[0], line[1], (size_t)len[1]), 0);
	KEXPECT_EQ(t, big[0], ' ');
	KEXPECT_EQ(t, big[2], ' ');

	/* Ten bytes: the first line's full length, nine characters and a terminator, then stop. */
	char small[16];
	memset(small, 'x', sizeof(small));
	KEXPECT_EQ(t, stack_trace_snprint(small, 10, e, 3, 2), len[0]);
	KEXPECT_EQ(t, strncmp(small, line[0], 9), 0);
	KEXPECT_EQ(t, small[9], '\0');
	KEXPECT_EQ(t, small[10], 'x');

	/* Room for the first line and part of the second: both lengths, nothing of the third. */
	memset(big, 'x', sizeof(big));
	KEXPECT_EQ(t, stack_trace_snprint(big, (size_t)len[0] + 4, e, 3, 2), len[0] + len[1]);
	KEXPECT_EQ(t, big[len[0] + 3], '\0');
	KEXPECT_EQ(t, big[len[0] + 4], 'x');

	KEXPECT_EQ(t, stack_trace_snprint(big, 0, e, 3, 2), 0);
	KEXPECT_EQ(t, stack_trace_snprint(big, sizeof(big), e, 0, 2), 0);
}

KTEST_SUITE(stacktrace,
	    KTEST_CASE(save_finds_the_call_chain),
	    KTEST_CASE(save_skip_and_size),
	    KTEST_CASE(save_regs_starts_at_the_frame),
	    KTEST_CASE(save_tsk_of_a_sleeping_task),
	    KTEST_CASE(save_user_of_a_kernel_thread_is_empty),
	    KTEST_CASE(user_walk_stops_at_bad_frames),
	    KTEST_CASE(snprint_reports_the_needed_length));
