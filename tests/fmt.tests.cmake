# Formatting, parsing, strings, sorting, hashing and the memory primitives.
quarn_ktest(fmt SUITES vsprintf,printf_ptr,kstrtox,string,memops,sort,siphash)
# The boot option that swaps the keyed pointer hash for the weak one.
quarn_ktest(fmt_weak_hash SUITES printf_ptr APPEND "debug_boot_weak_hash"
  ARGS --expect "debug_boot_weak_hash enabled")
