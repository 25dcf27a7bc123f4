# Speculation mitigations and CR4 protection features on three QEMU CPU models, and boots with
# the options that remove protection features.
quarn_ktest(mitig_max SUITES mitigations,cr4
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect "x86/cpu: User Mode Instruction Prevention (UMIP) activated"
       --expect "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
       --expect "Spectre V2 : Mitigation: LFENCE"
       --expect "Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch"
       --reject "MDS: "
       --reject "L1TF: ")

quarn_ktest(mitig_qemu64 SUITES mitigations,cr4
  ARGS --qemu-arg=-cpu --qemu-arg=qemu64
       --expect "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
       --expect "Spectre V2 : Mitigation: LFENCE"
       --expect "Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch"
       --reject "User Mode Instruction Prevention")

quarn_ktest(mitig_skylake SUITES mitigations,cr4
  ARGS --qemu-arg=-cpu --qemu-arg=Skylake-Client
       --expect "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
       --expect "Spectre V2 : Mitigation: Retpolines"
       --expect "Speculative Store Bypass: Vulnerable"
       --expect "SRBDS: Unknown: Dependent on hypervisor status"
       --expect "MDS: Vulnerable: Clear CPU buffers attempted, no microcode"
       --reject "User Mode Instruction Prevention")

# Options that take protection features away: the CR4 bits follow and the boot completes.
quarn_ktest(mitig_nosmap_nosmep SUITES cr4 APPEND "nosmap nosmep"
  ARGS --qemu-arg=-cpu --qemu-arg=max)
quarn_ktest(mitig_nopku SUITES cr4 APPEND "nopku"
  ARGS --qemu-arg=-cpu --qemu-arg=max)
quarn_ktest(mitig_clearcpuid SUITES cr4 APPEND "clearcpuid=308,514"
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --reject "User Mode Instruction Prevention")
quarn_ktest(mitig_noxsave SUITES cr4 APPEND "noxsave"
  ARGS --qemu-arg=-cpu --qemu-arg=max)
# Every mitigation switched off: nothing is selected and the boot completes.
quarn_ktest(mitig_off SUITES mitigations APPEND "mitigations=off"
  ARGS --qemu-arg=-cpu --qemu-arg=Skylake-Client
       --reject "Spectre V2 : Mitigation"
       --reject "MDS: ")
