# Hardened user copies, fault-safe probes, exception fix-ups and the page-fault paths left,
# the table batch of the TLB gather, every reverse-map lock of a space, frame vectors, page
# dumps and MPX without the processor feature (in-kernel); remap_file_pages, fault counts and
# the MPX refusals from user space. Deferred: quarn_utest comes from user.tests.cmake.
quarn_ktest(usercopy SUITES usercopy,uaccess_fixup,uaccess_mm)
quarn_ktest(usercopy_off SUITES usercopy_off APPEND "hardened_usercopy=off")
cmake_language(DEFER CALL quarn_utest uaccess
  APPEND "utest=uaccess,remap_file_pages,mpx")
