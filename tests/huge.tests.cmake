# File mappings against their file (truncation, hole punching) and huge pages, as user-space
# cases on two CPUs.
quarn_utest(huge SMP 2 APPEND "utest=vm_huge_filemap")
quarn_ktest(huge_tree SUITES vma_interval_tree)
