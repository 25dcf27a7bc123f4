/*
 * signal.h for the compression libraries: liblzma's single-threaded build declares a helper that
 * masks signals; the kernel has no signal masks to change, so the helper does nothing.
 */
#ifndef QUARN_COMPRESS_SHIM_SIGNAL_H
#define QUARN_COMPRESS_SHIM_SIGNAL_H
typedef struct {
	unsigned long sig;
} sigset_t;
static inline int sigprocmask(int how, const sigset_t *set, sigset_t *oset)
{
	(void)how;
	(void)set;
	(void)oset;
	return 0;
}
#endif
