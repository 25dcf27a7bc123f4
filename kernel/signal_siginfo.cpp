/*
 * The siginfo record at the user boundary: which union member a record uses, copies to and
 * from the 128-byte native record, and the conversions of the 32-bit and x32 record.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <asm/syscall.h>

/* Signals with codes of their own: the highest code and the layout. */
struct sicodes {
	unsigned char limit, layout;
};
static constexpr struct sicodes sig_sicodes_of(unsigned int sig)
{
	switch (sig) {
	case SIGILL: return { NSIGILL, SIL_FAULT };
	case SIGFPE: return { NSIGFPE, SIL_FAULT };
	case SIGSEGV: return { NSIGSEGV, SIL_FAULT };
	case SIGBUS: return { NSIGBUS, SIL_FAULT };
	case SIGTRAP: return { NSIGTRAP, SIL_FAULT };
	case SIGCHLD: return { NSIGCHLD, SIL_CHLD };
	case SIGIO: return { NSIGPOLL, SIL_POLL };
	case SIGSYS: return { NSIGSYS, SIL_SYS };
	default: return { 0, 0 };
	}
}

static bool has_sicodes(unsigned int sig)
{
	return sig_sicodes_of(sig).limit != 0;
}

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code > SI_USER && si_code < SI_KERNEL) {
		if (has_sicodes(sig) && si_code <= sig_sicodes_of(sig).limit) {
			if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
				return SIL_FAULT_MCEERR;
			if (sig == SIGSEGV && si_code == SEGV_BNDERR)
				return SIL_FAULT_BNDERR;
			if (sig == SIGSEGV && si_code == SEGV_PKUERR)
				return SIL_FAULT_PKUERR;
			return (enum siginfo_layout)sig_sicodes_of(sig).layout;
		}
		return si_code <= NSIGPOLL ? SIL_POLL : SIL_KILL;
	}
	if (si_code == SI_TIMER)
		return SIL_TIMER;
	if (si_code == SI_SIGIO)
		return SIL_POLL;
	if (si_code < 0)
		return SIL_RT;
	return SIL_KILL;
}

bool known_siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code == SI_KERNEL)
		return true;
	if (si_code > SI_USER && si_code < SI_KERNEL) {
		if (has_sicodes(sig))
			return si_code <= sig_sicodes_of(sig).limit;
		return si_code <= NSIGPOLL;
	}
	return (si_code >= SI_DETHREAD && si_code <= SI_USER) || si_code == SI_ASYNCNL;
}

static_assert(sizeof(siginfo_t) - sizeof(kernel_siginfo_t) == 80);

int copy_siginfo_to_user(user_ptr<siginfo_t> to, const kernel_siginfo_t *from)
{
	user_ptr<char> base(to.addr());

	if (copy_to_user(base, from, sizeof(*from)))
		return -EFAULT;
	if (clear_user(base + sizeof(*from), sizeof(siginfo_t) - sizeof(*from)))
		return -EFAULT;
	return 0;
}

static int post_copy_siginfo_from_user(kernel_siginfo_t *info, user_ptr<const siginfo_t> from)
{
	if (unlikely(!known_siginfo_layout(info->si_signo, info->si_code))) {
		char buf[sizeof(siginfo_t) - sizeof(kernel_siginfo_t)];
		user_ptr<const char> tail(from.addr() + sizeof(kernel_siginfo_t));

		if (copy_from_user(buf, tail, sizeof(buf)))
			return -EFAULT;
		for (char c : buf)
			if (c)
				return -E2BIG;
	}
	return 0;
}

int copy_siginfo_from_user(kernel_siginfo_t *to, user_ptr<const siginfo_t> from)
{
	if (copy_from_user(to, from, sizeof(*to)))
		return -EFAULT;
	return post_copy_siginfo_from_user(to, from);
}

int __copy_siginfo_from_user(int signo, kernel_siginfo_t *to, user_ptr<const siginfo_t> from)
{
	if (copy_from_user(to, from, sizeof(*to)))
		return -EFAULT;
	to->si_signo = signo;
	return post_copy_siginfo_from_user(to, from);
}

/* Sets a field of one record from the other's, in the target field's type. */
template <typename T, typename F>
static inline void set_field(T &to, const F &from)
{
	to = (T)from;
}

/* The child times: x32 processes keep them in 64-bit fields of the 32-bit record. */
static void copy_chld_times(compat_siginfo_t *to, const kernel_siginfo_t *from, bool x32_ABI)
{
	if (x32_ABI) {
		to->_sifields._sigchld_x32._utime = from->si_utime;
		to->_sifields._sigchld_x32._stime = from->si_stime;
	} else {
		to->si_utime = (s32)from->si_utime;
		to->si_stime = (s32)from->si_stime;
	}
}

static void copy_chld_times(kernel_siginfo_t *to, const compat_siginfo_t *from, bool x32_ABI)
{
	if (x32_ABI) {
		to->si_utime = from->_sifields._sigchld_x32._utime;
		to->si_stime = from->_sifields._sigchld_x32._stime;
	} else {
		to->si_utime = from->si_utime;
		to->si_stime = from->si_stime;
	}
}

/*
 * Copies the head and the fields of the record's layout between the native and the 32-bit
 * record, either way; the target is already cleared.
 */
template <typename To, typename From>
static void convert_siginfo(To *to, const From *from, bool x32_ABI)
{
	to->si_signo = from->si_signo;
	to->si_errno = from->si_errno;
	to->si_code = from->si_code;
	switch (siginfo_layout(from->si_signo, from->si_code)) {
	case SIL_KILL:
		set_field(to->si_pid, from->si_pid);
		set_field(to->si_uid, from->si_uid);
		break;
	case SIL_TIMER:
		set_field(to->si_tid, from->si_tid);
		set_field(to->si_overrun, from->si_overrun);
		set_field(to->si_int, from->si_int);
		break;
	case SIL_POLL:
		set_field(to->si_band, from->si_band);
		set_field(to->si_fd, from->si_fd);
		break;
	case SIL_FAULT:
		set_field(to->si_addr, from->si_addr);
		break;
	case SIL_FAULT_MCEERR:
		set_field(to->si_addr, from->si_addr);
		set_field(to->si_addr_lsb, from->si_addr_lsb);
		break;
	case SIL_FAULT_BNDERR:
		set_field(to->si_addr, from->si_addr);
		set_field(to->si_lower, from->si_lower);
		set_field(to->si_upper, from->si_upper);
		break;
	case SIL_FAULT_PKUERR:
		set_field(to->si_addr, from->si_addr);
		set_field(to->si_pkey, from->si_pkey);
		break;
	case SIL_CHLD:
		set_field(to->si_pid, from->si_pid);
		set_field(to->si_uid, from->si_uid);
		set_field(to->si_status, from->si_status);
		copy_chld_times(to, from, x32_ABI);
		break;
	case SIL_RT:
		set_field(to->si_pid, from->si_pid);
		set_field(to->si_uid, from->si_uid);
		set_field(to->si_int, from->si_int);
		break;
	case SIL_SYS:
		set_field(to->si_call_addr, from->si_call_addr);
		set_field(to->si_syscall, from->si_syscall);
		set_field(to->si_arch, from->si_arch);
		break;
	}
}

void to_compat_siginfo(compat_siginfo_t *to, const kernel_siginfo_t *from, bool x32_ABI)
{
	memset(to, 0, sizeof(*to));
	convert_siginfo(to, from, x32_ABI);
}

int __copy_siginfo_to_user32(user_ptr<compat_siginfo_t> to, const kernel_siginfo_t *from, bool x32_ABI)
{
	compat_siginfo_t n;

	to_compat_siginfo(&n, from, x32_ABI);
	if (copy_to_user(to, &n, sizeof(n)))
		return -EFAULT;
	return 0;
}

int copy_siginfo_to_user32(user_ptr<compat_siginfo_t> to, const kernel_siginfo_t *from)
{
	return __copy_siginfo_to_user32(to, from, in_x32_syscall());
}

int post_copy_siginfo_from_user32(kernel_siginfo_t *to, const compat_siginfo_t *from)
{
	clear_siginfo(to);
	convert_siginfo(to, from, in_x32_syscall());
	return 0;
}

int copy_siginfo_from_user32(kernel_siginfo_t *to, user_ptr<const compat_siginfo_t> from)
{
	compat_siginfo_t from32;

	if (copy_from_user(&from32, from, sizeof(from32)))
		return -EFAULT;
	return post_copy_siginfo_from_user32(to, &from32);
}

int __copy_siginfo_from_user32(int signo, kernel_siginfo_t *to, user_ptr<const compat_siginfo_t> from)
{
	compat_siginfo_t from32;

	if (copy_from_user(&from32, from, sizeof(from32)))
		return -EFAULT;
	from32.si_signo = signo;
	return post_copy_siginfo_from_user32(to, &from32);
}

int copy_siginfo_from_user_any(kernel_siginfo_t *kinfo, user_ptr<const siginfo_t> info)
{
	if (in_ia32_syscall() || in_x32_syscall())
		return copy_siginfo_from_user32(kinfo, user_ptr<const compat_siginfo_t>(info.addr()));
	return copy_siginfo_from_user(kinfo, info);
}

int get_compat_sigset(sigset_t *set, user_ptr<const compat_sigset_t> compat)
{
	compat_sigset_t v;

	if (copy_from_user(&v, compat, sizeof(v)))
		return -EFAULT;
	set->sig[0] = v.sig[0] | ((unsigned long)v.sig[1] << 32);
	return 0;
}

int put_compat_sigset(user_ptr<compat_sigset_t> compat, const sigset_t *set, unsigned int size)
{
	compat_sigset_t v;

	v.sig[0] = (u32)set->sig[0];
	v.sig[1] = (u32)(set->sig[0] >> 32);
	return copy_to_user(compat, &v, size) ? -EFAULT : 0;
}
