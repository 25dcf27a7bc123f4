# Sleeping locks, rcu_sync and the CPU hot-plug state table.
quarn_ktest(locking SUITES mutex,rwsem,cpuhp)
quarn_ktest(lock_contention SUITES lock_contention TIMEOUT 120)
