/*
 * Restartable sequences: registration and its errors, the CPU number the kernel keeps in the
 * record, and a thread interrupted inside its critical section (by a stop and continue, or by
 * a signal handler) resuming at the abort handler; broken descriptors end in SIGSEGV.
 */
#include "../rt/rt.h"
#include <quarn/signal.h>
#include <quarn/wait.h>
#include <quarn/rseq.h>

#define RSEQ_TEST_SIG 0x53053053

/*
 * rseq_loop(&record.rseq_cs, &descriptor): publishes the descriptor and spins inside the
 * section forever; only an abort gets out, returning 1.
 */
extern "C" long rseq_loop(void *cs_field, void *cs);
extern "C" char rseq_cs_start[], rseq_cs_end[], rseq_abort[];
asm(".text\n"
    ".globl rseq_loop, rseq_cs_start, rseq_cs_end, rseq_abort\n"
    "rseq_loop:\n"
    "rseq_cs_start:\n"
    "\tmovq %rsi, (%rdi)\n"
    "1:\tpause\n"
    "\tjmp 1b\n"
    "rseq_cs_end:\n"
    "\t.byte 0x0f, 0xb9, 0x3d\n"
    "\t.long 0x53053053\n"
    "rseq_abort:\n"
    "\tmovl $1, %eax\n"
    "\tret\n");

extern "C" void rseq_sig_restorer(void);
asm(".text\n"
    ".globl rseq_sig_restorer\n"
    "rseq_sig_restorer:\n"
    "\tmovl $15, %eax\n"
    "\tsyscall\n"
    "\thlt\n");

namespace {

struct rseq rec;
struct rseq_cs desc;
volatile int handled;

long sys_rseq(void *r, unsigned len, int flags, unsigned sig)
{
	return rt_syscall(__NR_rseq, (long)r, len, flags, sig);
}

int handler_fd = -1;
/* Counts and tells the parent, so that it sends the next signal only after this one. */
void on_usr1(int)
{
	handled = handled + 1;
	char c = 'h';
	rt_write(handler_fd, &c, 1);
}

struct spin_plan {
	unsigned version;
	unsigned flags;
	long abort_adjust;
	bool by_signal;
};

/* Forks a child that registers, enters the section and reports through the pipe; the parent
 * interrupts it until it leaves. Returns the child's wait status. */
int run_section(const spin_plan &plan)
{
	int fds[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)fds), 0);
	long pid = rt_fork();
	if (pid == 0) {
		if (plan.by_signal) {
			handler_fd = fds[1];
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = (unsigned long)on_usr1;
			sa.sa_flags = SA_RESTORER;
			sa.sa_restorer = (unsigned long)rseq_sig_restorer;
			if (rt_syscall(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, sizeof(sigset_t)))
				rt_exit(20);
		}
		if (sys_rseq(&rec, sizeof(rec), 0, RSEQ_TEST_SIG))
			rt_exit(21);
		desc.version = plan.version;
		desc.flags = plan.flags;
		desc.start_ip = (unsigned long)rseq_cs_start;
		desc.post_commit_offset = (unsigned long)(rseq_cs_end - rseq_cs_start);
		desc.abort_ip = (unsigned long)rseq_abort + plan.abort_adjust;
		char c = 'x';
		rt_write(fds[1], &c, 1);
		for (int round = 0;; round++) {
			int before = handled;
			long r = rseq_loop(&rec.rseq_cs, &desc);
			/* Out through the abort handler: the section pointer was cleared. */
			if (r != 1 || rec.rseq_cs != 0)
				rt_exit(22);
			if (!plan.by_signal || handled > before)
				break;
			/*
			 * Preempted or moved before any signal came (a busy machine): enter again
			 * until a signal is what ends the section.
			 */
			if (round == 100000)
				rt_exit(23);
		}
		rt_exit(0);
	}
	UCHECK(pid > 0);
	char c;
	UCHECK_EQ(rt_read(fds[0], &c, 1), 1);
	rt_close(fds[1]);
	int status = 0;
	unsigned long cpus = 0;
	int next_cpu = 0;
	if (rt_syscall(__NR_sched_getaffinity, 0, sizeof(cpus), (long)&cpus) <= 0)
		cpus = 1;
	for (int i = 0; i < 1000; i++) {
		if (plan.by_signal) {
			rt_kill(pid, SIGUSR1);
			/* The handler's byte, or end of file once the child is gone. */
			rt_read(fds[0], &c, 1);
			/*
			 * Let the child run on after its handler: on one CPU the next signal would
			 * otherwise be pending at every return from sigreturn, and the child would
			 * take handler after handler without ever running the abort path it is in.
			 */
			struct { long sec, nsec; } nap = { 0, 1000000 };
			rt_syscall(__NR_nanosleep, (long)&nap, 0);
		} else {
			rt_kill(pid, SIGSTOP);
			long w = rt_wait4(pid, &status, WUNTRACED, nullptr);
			UCHECK_EQ(w, pid);
			if ((status & 0xff) != 0x7f) {
				rt_close(fds[0]);
				return status; /* ended instead of stopping */
			}
			/*
			 * With other CPUs the continue can come before the stopped child has left
			 * its CPU, and then nothing preempted it: move it to another CPU as well,
			 * which always takes it off the one it runs on.
			 */
			if (cpus & (cpus - 1)) {
				do
					next_cpu = (next_cpu + 1) % 64;
				while (!(cpus & (1ul << next_cpu)));
				unsigned long one = 1ul << next_cpu;
				rt_syscall(__NR_sched_setaffinity, pid, sizeof(one), (long)&one);
			}
			rt_kill(pid, SIGCONT);
		}
		long w = rt_wait4(pid, &status, WNOHANG, nullptr);
		if (w == pid) {
			rt_close(fds[0]);
			return status;
		}
		rt_syscall(__NR_sched_yield);
	}
	rt_close(fds[0]);
	rt_kill(pid, RT_SIGKILL);
	rt_wait4(pid, &status, 0, nullptr);
	UCHECK(!"the section was never aborted");
	return status;
}

} // namespace

UCASE(rseq_basic, registration)
{
	static struct rseq r2 __attribute__((aligned(32)));
	/* Alignment, length, flags and address checks come first. */
	UCHECK_EQ(sys_rseq((char *)&rec + 8, sizeof(rec), 0, RSEQ_TEST_SIG), -EINVAL);
	UCHECK_EQ(sys_rseq(&rec, 16, 0, RSEQ_TEST_SIG), -EINVAL);
	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), 2, RSEQ_TEST_SIG), -EINVAL);
	UCHECK_EQ(sys_rseq((void *)0xffff800000000000ul, sizeof(rec), 0, RSEQ_TEST_SIG), -EFAULT);
	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), RSEQ_FLAG_UNREGISTER, RSEQ_TEST_SIG), -EINVAL);

	rec.cpu_id = (uint32_t)RSEQ_CPU_ID_UNINITIALIZED;
	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), 0, RSEQ_TEST_SIG), 0);
	/* Back in user mode the CPU number is filled in. */
	UCHECK(rec.cpu_id < 64);
	UCHECK_EQ(rec.cpu_id_start, rec.cpu_id);

	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), 0, RSEQ_TEST_SIG), -EBUSY);
	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), 0, RSEQ_TEST_SIG + 1), -EPERM);
	UCHECK_EQ(sys_rseq(&r2, sizeof(r2), 0, RSEQ_TEST_SIG), -EINVAL);
	UCHECK_EQ(sys_rseq(&r2, sizeof(r2), RSEQ_FLAG_UNREGISTER, RSEQ_TEST_SIG), -EINVAL);
	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), RSEQ_FLAG_UNREGISTER, RSEQ_TEST_SIG + 1), -EPERM);

	/* A fork keeps the registration (its own address space); the record is the child's copy. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(sys_rseq(&rec, sizeof(rec), 0, RSEQ_TEST_SIG) == -EBUSY ? 0 : 1);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);

	UCHECK_EQ(sys_rseq(&rec, sizeof(rec), RSEQ_FLAG_UNREGISTER, RSEQ_TEST_SIG), 0);
	UCHECK_EQ(rec.cpu_id_start, 0u);
	UCHECK_EQ(rec.cpu_id, (uint32_t)RSEQ_CPU_ID_UNINITIALIZED);
	/* Now free again. */
	UCHECK_EQ(sys_rseq(&r2, sizeof(r2), 0, RSEQ_TEST_SIG), 0);
	UCHECK_EQ(sys_rseq(&r2, sizeof(r2), RSEQ_FLAG_UNREGISTER, RSEQ_TEST_SIG), 0);
}

UCASE(rseq_basic, abort_on_preemption)
{
	spin_plan plan = { 0, 0, 0, false };
	int status = run_section(plan);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(rseq_basic, abort_on_signal)
{
	spin_plan plan = { 0, 0, 0, true };
	int status = run_section(plan);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(rseq_basic, broken_descriptors_segv)
{
	spin_plan rows[] = {
		{ 1, 0, 0, false },                           /* unknown version */
		{ 0, RSEQ_CS_FLAG_NO_RESTART_ON_SIGNAL, 0, false }, /* signal inhibit alone */
		{ 0, 0, 1, false },                           /* signature word does not match */
		{ 0, 0, rseq_cs_start - rseq_abort, false },  /* abort handler inside the section */
	};
	for (auto &plan : rows) {
		int status = run_section(plan);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
	}
}
