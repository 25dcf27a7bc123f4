# KVM guest support and kvmclock under TCG: detection finds no KVM and installs nothing; the KVM
# paths run on made-up CPUID answers, recorded MSR writes and hypercalls, and filled time records.
quarn_ktest(kvm_guest SUITES kvm_detect,kvm_guest,pvclock,kvmclock ARGS --smp 4 --qemu-arg=-cpu --qemu-arg=max
  --reject "Hypervisor detected: KVM" --reject "kvm-clock: Using msrs"
  --reject "KVM setup pv remote TLB flush")
quarn_ktest(kvm_options SUITES kvm_options
  APPEND "no-kvmclock no-kvmclock-vsyscall no-kvmapf no-steal-acc" ARGS --smp 2)
