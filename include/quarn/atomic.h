/* Atomic integers on x86 (locked read-modify-write instructions). */
#pragma once
#include <quarn/types.h>

#define ATOMIC_INIT(i) { (i) }

static __always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }
static __always_inline void atomic_add(int i, atomic_t *v) { __asm__ __volatile__("lock addl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory"); }
static __always_inline void atomic_sub(int i, atomic_t *v) { __asm__ __volatile__("lock subl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory"); }
static __always_inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static __always_inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static __always_inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
static __always_inline bool atomic_try_cmpxchg(atomic_t *v, int *old, int n)
{
	return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static __always_inline s64 atomic64_read(const atomic64_t *v) { return READ_ONCE(v->counter); }
static __always_inline void atomic64_set(atomic64_t *v, s64 i) { WRITE_ONCE(v->counter, i); }
static __always_inline s64 atomic64_add_return(s64 i, atomic64_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline void atomic64_add(s64 i, atomic64_t *v) { (void)atomic64_add_return(i, v); }
static __always_inline void atomic64_inc(atomic64_t *v) { (void)atomic64_add_return(1, v); }
static __always_inline void atomic64_dec(atomic64_t *v) { (void)atomic64_add_return(-1, v); }
static __always_inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static __always_inline s64 atomic64_cmpxchg(atomic64_t *v, s64 old, s64 n)
{
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
static __always_inline s64 atomic64_xchg(atomic64_t *v, s64 n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static __always_inline bool atomic64_try_cmpxchg_acquire(atomic64_t *v, s64 *old, s64 n)
{
	return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
}
static __always_inline bool atomic64_try_cmpxchg_release(atomic64_t *v, s64 *old, s64 n)
{
	return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}
static __always_inline bool atomic64_try_cmpxchg(atomic64_t *v, s64 *old, s64 n)
{
	return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
static __always_inline void atomic64_or(s64 i, atomic64_t *v) { __asm__ __volatile__("lock orq %1, %0" : "+m"(v->counter) : "er"(i) : "memory"); }
static __always_inline void atomic64_andnot(s64 i, atomic64_t *v) { __asm__ __volatile__("lock andq %1, %0" : "+m"(v->counter) : "er"(~i) : "memory"); }
#define atomic_long_read atomic64_read
#define atomic_long_try_cmpxchg atomic64_try_cmpxchg
#define atomic_long_try_cmpxchg_acquire atomic64_try_cmpxchg_acquire
#define atomic_long_try_cmpxchg_release atomic64_try_cmpxchg_release
#define atomic_long_or atomic64_or
#define atomic_long_andnot atomic64_andnot
#define atomic_long_set atomic64_set
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_add atomic64_add
#define atomic_long_cmpxchg atomic64_cmpxchg
#define atomic_long_xchg atomic64_xchg

#define smp_mb()  __asm__ __volatile__("lock orl $0, -4(%%rsp)" ::: "memory", "cc")
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define mb()      __asm__ __volatile__("mfence" ::: "memory")
#define rmb()     __asm__ __volatile__("lfence" ::: "memory")
#define wmb()     __asm__ __volatile__("sfence" ::: "memory")
#define smp_load_acquire(p)      __atomic_load_n(p, __ATOMIC_ACQUIRE)
#define smp_store_release(p, v)  __atomic_store_n(p, v, __ATOMIC_RELEASE)
#define xchg(p, v)               __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST)
#define cmpxchg(p, o, n)         ({ __typeof__(*(p)) __o = (o); __atomic_compare_exchange_n(p, &__o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); __o; })
