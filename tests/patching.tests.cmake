# Code patching: alternatives, the user-access window, memory-primitive variants, paravirtual
# sites, static keys, user copies and MSR helpers, on a CPU with SMAP and fast strings (max)
# and on one without (qemu64). Each run states what the window sites hold.
set(PATCHING_SUITES alternatives,memcpy_variants,paravirt,static_keys,uaccess,msr)

quarn_ktest(patching_max SUITES ${PATCHING_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --expect-re "alternatives: ([0-9]+) of \\1 user-access window sites hold STAC/CLAC")

quarn_ktest(patching_qemu64 SUITES ${PATCHING_SUITES}
  ARGS --qemu-arg=-cpu --qemu-arg=qemu64
       --expect-re "alternatives: ([0-9]+) of \\1 user-access window sites hold NOPs")

# With "noreplace-smp" the LOCK prefixes stay on a one-CPU boot.
quarn_ktest(patching_noreplace_smp SUITES alternatives
  APPEND "noreplace-smp"
  ARGS --qemu-arg=-cpu --qemu-arg=max)
