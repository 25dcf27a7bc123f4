# Raw frames and driver pages in user areas (in-kernel, through a test driver), then /dev/mem,
# /dev/zero and /dev/hpet mappings and protection keys from user space: the keys cases on a
# processor without them (qemu64) and on one with them (max).
quarn_ktest(vm_pfn SUITES vm_pfn)
quarn_utest(vm_pfn SMP 2 APPEND "utest=vm_pfn,pkey")
quarn_utest(pkey_max SMP 2 CPU max APPEND "utest=pkey pkey_expect=1")
