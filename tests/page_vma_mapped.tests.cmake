# The page-VMA walk over hand-built page tables (huge and small entries, migration entries, the
# top of the address space), and the referenced test of a transparent huge page mapped by its
# huge entry and by small entries in two areas.
quarn_ktest(page_vma_mapped SUITES page_vma_mapped TIMEOUT 120 ARGS --memory 256M)
quarn_debug_ktest(page_vma_mapped SUITES page_vma_mapped TIMEOUT 180 ARGS --memory 256M)
