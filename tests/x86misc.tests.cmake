# Thermal throttling records and vector, user-wait control and VMware detection (absent under
# QEMU), MTRR add/delete on the real registers, type lookup, sanitizer and trimmer.
quarn_ktest(thermal SUITES thermal)
quarn_ktest(umwait_vmware SUITES umwait,vmware ARGS --qemu-arg=-cpu --qemu-arg=max
  --reject "Hypervisor detected: VMware")
quarn_ktest(mtrr SUITES mtrr ARGS --qemu-arg=-cpu --qemu-arg=max)
quarn_ktest(mtrr_qemu64 SUITES mtrr ARGS --qemu-arg=-cpu --qemu-arg=qemu64)
quarn_ktest(mtrr_smp4 SUITES mtrr ARGS --smp 4 --qemu-arg=-cpu --qemu-arg=max)
