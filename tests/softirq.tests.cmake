# Preemption counter, soft interrupts, tasklets, interrupt work and task work; a handler that
# leaks a preemption level is reported and repaired.
quarn_ktest(softirq SUITES softirq
  ARGS --expect-re "softirq: huh, entered softirq 5 IRQ_POLL .* with preempt_count 00000101, exited with 00000102")

# Interrupt work queued with interrupts on runs by itself (self-interrupt, or the tick without one).
quarn_ktest(irq_work_live SUITES irq_work_live)

# Kernel threads through kthreadd (started by the suite itself when the boot has not), stop,
# park, names ("kthreadd", "ksoftirqd/0"), kernel-thread workers; a second park is refused
# with a warning. Delayed worker items need the timer wheel.
quarn_ktest(kthread SUITES kthread,kthread_timed)
