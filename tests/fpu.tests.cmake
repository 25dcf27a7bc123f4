# FPU and XSAVE state: the boot report on a CPU with XSAVE, on one without, and with XSAVE
# turned off by "noxsave"; the in-kernel cases run on each.
set(FPU_SUITES fpu_xstate,fpu_core,fpu_signal,fpu_regset)

quarn_ktest(fpu_max SUITES ${FPU_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect "x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'"
       --expect "x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'"
       --expect "x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'"
       --expect "x86/fpu: Supporting XSAVE feature 0x008: 'MPX bounds registers'"
       --expect "x86/fpu: Supporting XSAVE feature 0x010: 'MPX CSR'"
       --expect "x86/fpu: Supporting XSAVE feature 0x200: 'Protection Keys User registers'"
       --expect "x86/fpu: xstate_offset[2]:  576, xstate_sizes[2]:  256"
       --expect "x86/fpu: xstate_offset[9]: 2688, xstate_sizes[9]:    8"
       --expect "x86/fpu: Enabled xstate features 0x21f, context size is 2696 bytes, using 'standard' format."
       --reject "x86/fpu: x87 FPU will use FXSAVE"
       --reject "XSAVE consistency problem")

quarn_ktest(fpu_qemu64 SUITES ${FPU_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=qemu64
       --expect "x86/fpu: x87 FPU will use FXSAVE"
       --reject "Supporting XSAVE feature"
       --reject "x86/fpu: Enabled xstate features")

quarn_ktest(fpu_noxsave SUITES ${FPU_SUITES}
  APPEND "noxsave"
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect "x86/fpu: x87 FPU will use FXSAVE"
       --reject "Supporting XSAVE feature"
       --reject "x86/fpu: Enabled xstate features")
