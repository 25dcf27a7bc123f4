# Pages, zones and the buddy allocator: in-kernel suites, and the boot report of zones, nodes
# and memory at several memory sizes. The "Memory:" total must equal the node ranges' pages
# (QEMU's maps: 158 pages below 640K plus the RAM from 1 MiB on, and above 4 GiB for 4G).
quarn_ktest(page_alloc SUITES page_alloc,zone)
quarn_ktest(page_alloc_4g SUITES page_alloc,zone ARGS --memory 4G)

quarn_boot_test(buddy_zones_128m
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --memory 128M --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "No NUMA configuration found"
       --expect "Faking a node at [mem 0x0000000000000000-0x0000000007fdffff]"
       --expect "NODE_DATA(0) allocated"
       --expect "Zone ranges:"
       --expect "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]"
       --expect "  DMA32    [mem 0x0000000001000000-0x0000000007fdffff]"
       --expect "  Normal   empty"
       --expect "  Device   empty"
       --expect "Movable zone start for each node"
       --expect "Early memory node ranges"
       --expect "  node   0: [mem 0x0000000000001000-0x000000000009efff]"
       --expect "  node   0: [mem 0x0000000000100000-0x0000000007fdffff]"
       --expect "Initmem setup node 0 [mem 0x0000000000001000-0x0000000007fdffff]"
       --expect "Built 1 zonelists, mobility grouping on.  Total pages: "
       --expect "Policy zone: DMA32"
       --expect-re "^Memory: [0-9]+K/130552K available \\([0-9]+K kernel code, [0-9]+K rwdata, [0-9]+K rodata, [0-9]+K init, [0-9]+K bss, [0-9]+K reserved, 0K cma-reserved\\)$"
       --reject "Bad page state")

quarn_boot_test(buddy_zones_1g
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --memory 1G --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Faking a node at [mem 0x0000000000000000-0x000000003ffdffff]"
       --expect "  DMA32    [mem 0x0000000001000000-0x000000003ffdffff]"
       --expect "  Normal   empty"
       --expect "  node   0: [mem 0x0000000000100000-0x000000003ffdffff]"
       --expect "Policy zone: DMA32"
       --expect-re "^Memory: [0-9]+K/1048056K available "
       --reject "Bad page state")

quarn_boot_test(buddy_zones_4g
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 60
  ARGS --memory 4G --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Faking a node at [mem 0x0000000000000000-0x000000013fffffff]"
       --expect "  DMA32    [mem 0x0000000001000000-0x00000000ffffffff]"
       --expect "  Normal   [mem 0x0000000100000000-0x000000013fffffff]"
       --expect "  node   0: [mem 0x0000000000100000-0x00000000bffdffff]"
       --expect "  node   0: [mem 0x0000000100000000-0x000000013fffffff]"
       --expect "Initmem setup node 0 [mem 0x0000000000001000-0x000000013fffffff]"
       --expect "Policy zone: Normal"
       --expect-re "^Memory: [0-9]+K/4193784K available "
       --reject "Bad page state")

# mem= cuts RAM at 96 MiB: the node, the zones and the total follow the cut map.
quarn_boot_test(buddy_zones_mem96m
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 mem=96M"
  TIMEOUT 30
  ARGS --memory 1G --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Faking a node at [mem 0x0000000000000000-0x0000000005ffffff]"
       --expect "  DMA32    [mem 0x0000000001000000-0x0000000005ffffff]"
       --expect "  node   0: [mem 0x0000000000100000-0x0000000005ffffff]"
       --expect "Initmem setup node 0 [mem 0x0000000000001000-0x0000000005ffffff]"
       --expect-re "^Memory: [0-9]+K/97912K available "
       --reject "Bad page state")

# The allocator's static switches: NUMA statistics turned off and on at run time, and page
# poisoning turned on by its boot option.
quarn_ktest(page_numa_stat SUITES page_numa_stat)
quarn_ktest(page_poison SUITES page_poison APPEND "page_poison=1 init_on_alloc=0")
