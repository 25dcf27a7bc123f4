# Sleeping locks, rcu_sync and the CPU hot-plug state table.
quarn_ktest(locking SUITES mutex,rwsem,cpuhp)
quarn_ktest(lock_contention SUITES lock_contention TIMEOUT 120)
# The lock suites with four CPUs (the hot-plug table suite counts calls on one CPU): contenders bound one per CPU fight over the lock words at once.
quarn_ktest(locking_smp4 SUITES mutex,rwsem TIMEOUT 120 ARGS --smp 4)
quarn_ktest(lock_contention_smp4 SUITES lock_contention TIMEOUT 180 ARGS --smp 4)
