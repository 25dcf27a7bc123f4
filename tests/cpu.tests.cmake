# CPU identification on three QEMU models (AMD and Intel), the feature options given at boot,
# and the spin locks. Each model's identification line is checked against what QEMU emulates.
set(CPU_SUITES cpuid_caps,cpuid_ident,cpuid_deps,cpuid_options,cpuid_match,cpuid_cpuinfo,cpuid_vendor,spinlock)

quarn_ktest(cpu_max SUITES ${CPU_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect "KERNEL supported cpus:"
       --expect "  AMD AuthenticAMD"
       --expect "  zhaoxin   Shanghai  "
       --expect "Last level dTLB entries: 4KB "
       --expect "CPU0: AMD QEMU TCG CPU version 2.5+ (family: 0xf, model: 0x6b, stepping: 0x1)"
       --reject "Hypervisor detected"
       --reject "vendor_id 'AuthenticAMD' unknown")

quarn_ktest(cpu_qemu64 SUITES ${CPU_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=qemu64
       --expect "CPU0: AMD QEMU Virtual CPU version 2.5+ (family: 0xf, model: 0x6b, stepping: 0x1)")

quarn_ktest(cpu_skylake SUITES ${CPU_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=Skylake-Client
       --expect "CPU0: Intel Core Processor (Skylake) (family: 0x6, model: 0x5e, stepping: 0x3)")

# The options reach the capability words through the real boot: the early pass ("noxsave",
# "clearcpuid=") and the ordinary handlers ("nosmap", "nopku").
quarn_ktest(cpu_options SUITES cpuid_boot_options
  APPEND "nosmap noxsave nopku clearcpuid=59"
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect "Clearing CPUID bits: rdtscp"
       --expect "x86: 'nopku' specified, disabling Memory Protection Keys")
