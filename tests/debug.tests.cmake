# The debug image (build/vmquarn-debug: list debugging, lock-held assertions, page-state checks
# at free, slab poisoning and red zones on every cache, page poisoning, undefined-behaviour
# traps) runs a representative set of suites on 1 and 4 CPUs. Any report of those checks fails
# the run (the suites' own provoked warnings are theirs to declare); the suites that provoke the
# checks' reports on purpose boot on their own and declare them.
set(DEBUG_CLEAN --reject "lock not held" --reject "list_add corruption" --reject "list_add double add"
    --reject "list_del corruption" --reject "BUG" --reject "invalid opcode")

quarn_debug_ktest(core SUITES bitmap,cpumask,rbtree,interval_tree,plist,timerqueue,list_sort,llist,xarray,radix_tree,rhashtable,idr,ida,percpu_ref,vsprintf,kstrtox,iov_iter_pipe
  TIMEOUT 180 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(mm SUITES page_alloc,zone,kmalloc,mempool,vmalloc,percpu TIMEOUT 240 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(locking SUITES mutex,rwsem,rtmutex,rtmutex_pi TIMEOUT 180 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(deferred SUITES workqueue,async,kthread,irq_work_live TIMEOUT 240 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(sched SUITES sched_fair,sched_wait,sched_threads TIMEOUT 240 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(time SUITES time_conv,timer_wheel,hrtimer,timekeeping,timer_live TIMEOUT 180 ARGS ${DEBUG_CLEAN})
quarn_debug_ktest(rcu SUITES rcu_tree,rcu_srcu TIMEOUT 240 ARGS ${DEBUG_CLEAN})

quarn_debug_ktest(lists_smp4 SUITES corelib_smp_lists,corelib_smp_counts TIMEOUT 300 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(mm_smp4 SUITES page_alloc,zone,percpu,vmalloc TIMEOUT 240 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(locking_smp4 SUITES mutex,rwsem,rtmutex_pi TIMEOUT 240 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(deferred_smp4 SUITES workqueue,async TIMEOUT 300 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(sched_smp4 SUITES sched_smp,sched_fair,sched_wait TIMEOUT 300 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(timer_smp4 SUITES timer_smp TIMEOUT 180 ARGS --smp 4 ${DEBUG_CLEAN})
quarn_debug_ktest(rcu_smp4 SUITES rcu_tree,rcu_srcu TIMEOUT 300 ARGS --smp 4 ${DEBUG_CLEAN})

# The checks themselves, each report declared. A bad page state and an oops taint the kernel
# and switch lock debugging off, so these boots run nothing else.
quarn_debug_ktest(checks SUITES debug_checks TIMEOUT 120
  ARGS --expect "list_add corruption: next->prev should be prev"
       --expect "list_add double add: "
       --expect "list_del corruption: "
       --expect "list_del corruption: prev->next should be "
       --expect "lock not held for writing: &dbg_rwsem"
       --expect "lock not held: &dbg_spin"
       --expect "Poison overwritten"
       --expect "Right Redzone overwritten"
       --expect "BUG: Bad page state in process")
quarn_debug_ktest(ubsan_trap SUITES ubsan_trap APPEND "panic_on_oops=0" TIMEOUT 120
  ARGS --expect "invalid opcode: 0000" --expect "RIP: 0010:" --expect "end trace ")
