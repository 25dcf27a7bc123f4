# Hyper-V guest timers under TCG: detection finds nothing and the boot shows no line of them;
# the clock source and synthetic timer run on made-up CPUID answers and registers. One CPU:
# the made-up reference time follows the TSC, which emulated CPUs do not keep in step.
quarn_ktest(hyperv SUITES hyperv ARGS --qemu-arg=-cpu --qemu-arg=max
  --reject "Hypervisor detected: Microsoft Hyper-V")

quarn_boot_test(hyperv_absent
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1"
  ARGS --smp 2 --qemu-arg=-cpu --qemu-arg=max
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --reject "Hyper-V" --reject "hyperv")
