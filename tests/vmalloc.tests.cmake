# The vmalloc address space and its interfaces: in-kernel suites at the default 128 MiB, and the
# 64 MiB allocation with 1 GiB of RAM.
quarn_ktest(vmalloc SUITES vmalloc)
quarn_ktest(vmalloc_1g SUITES vmalloc,vmalloc_big ARGS --memory 1G)
