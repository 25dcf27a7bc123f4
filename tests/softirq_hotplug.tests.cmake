# A CPU busy with timer soft interrupts goes down and up repeatedly: no CPU may go idle with soft
# interrupts still pending.
quarn_ktest(softirq_hotplug SUITES softirq_hotplug TIMEOUT 180 ARGS --smp 4
  --reject "NOHZ: local_softirq_pending" --reject "WARNING:")
