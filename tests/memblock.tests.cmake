# Boot memory allocator: list operations, growth, allocation, iterators and limits; and the
# messages of the debug option. (No square brackets in the texts: CMake would not split the
# argument list at them.)
quarn_ktest(memblock SUITES memblock
  ARGS --expect "memblock: Failed to double reserved array from 128 to 256 entries !"
       --expect "memblock: Failed to double reserved array from 4 to 8 entries !"
       --expect "memblock: Failed to double memory array from 4 to 8 entries !")
quarn_ktest(memblock_debug SUITES memblock_debug APPEND "memblock=debug"
  ARGS --expect "memblock_add: "
       --expect "memblock_reserve: "
       --expect "   memblock_free: "
       --expect "memblock_remove: "
       --expect "memblock_alloc_try_nid: 256 bytes align=0x40 nid=-1 from="
       --expect "memblock: reserved is doubled to 8 at "
       --expect "MEMBLOCK configuration:"
       --expect " memory size = "
       --expect " memory.cnt  = 0x"
       --expect " reserved.cnt  = 0x")
