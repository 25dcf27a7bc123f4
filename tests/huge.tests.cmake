# File mappings against their file (truncation, hole punching) and huge pages, as user-space
# cases on two CPUs.
quarn_utest(huge SMP 2 APPEND "utest=vm_huge_filemap,vm_huge_thp,shmem_huge")
# A huge-page pool from the command line, mapped through MAP_HUGETLB, hugetlbfs, memfd and
# System V segments, and counted in /proc and /sys.
quarn_utest(hugetlb SMP 2 APPEND "hugepages=16 utest=hugetlb_pool,hugetlb_map,hugetlb_fs")
quarn_ktest(huge_tree SUITES vma_interval_tree)
