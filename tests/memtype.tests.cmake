# Memory types: MTRRs as QEMU's firmware leaves them, the PAT layout, the memory-type registry
# and run-time ioremap in the vmalloc space (its refusal of RAM included).
quarn_ktest(memtype SUITES memtype
  ARGS --expect "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WP  UC- WT  "
       --expect-re "ioremap on RAM at 0x[0-9a-f]{16} - 0x[0-9a-f]{16}")
# Without huge I/O mappings every device range is mapped page by page.
quarn_ktest(memtype_nohugeiomap SUITES memtype APPEND "nohugeiomap"
  ARGS --expect-re "ioremap on RAM at 0x[0-9a-f]{16} - 0x[0-9a-f]{16}")
