# Four CPUs: the system's per-CPU threads by name, and soft interrupts raised from an interrupt
# on every CPU (run at interrupt exit, or by that CPU's ksoftirqd when the vector keeps coming).
quarn_ktest(smp_threads SUITES smp_threads TIMEOUT 120 ARGS --smp 4)
quarn_ktest(softirq_smp4 SUITES softirq,irq_work_live TIMEOUT 120
  ARGS --smp 4 --expect-re "softirq: huh, entered softirq 5 IRQ_POLL .* with preempt_count 00000101, exited with 00000102")
