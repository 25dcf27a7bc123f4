/* Error sequence counters: lock-free recording and checking of write-back errors. */
#include <quarn/kernel.h>
#include <quarn/atomic.h>
#include <quarn/errseq.h>

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old = READ_ONCE(*eseq);

	if (WARN(err >= 0 || err < -MAX_ERRNO, "err = %d\n", err))
		return old;

	for (;;) {
		/* The counter moves only when the previous value was observed. */
		errseq_t new_ = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | -err;
		if (old & ERRSEQ_SEEN)
			new_ += ERRSEQ_CTR_INC;

		if (new_ == old) {
			cur = new_;
			break;
		}
		cur = cmpxchg(eseq, old, new_);
		/* Lost to a writer that stored the same value: that is just as good. */
		if (likely(cur == old || cur == new_))
			break;
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);

	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);

	if (likely(cur == since))
		return 0;
	return -(int)(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = READ_ONCE(*eseq);

	if (old == *since)
		return 0;

	errseq_t new_ = old | ERRSEQ_SEEN;
	/* A racing writer or reader may win; either outcome is fine. */
	if (new_ != old)
		(void)cmpxchg(eseq, old, new_);
	*since = new_;
	return -(int)(new_ & MAX_ERRNO);
}
