# Device memory, non-LRU movable pages with the test image's balloon, node hot-add, the
# memory report and the firmware loader's sleep cache.
quarn_ktest(reclaim_balloon SUITES reclaim_balloon TIMEOUT 180 ARGS --memory 256M)

# The memory report on two nodes: SysRq-m shows both, a report limited to node 1 shows it alone.
set(MM3_TWO_NODES
  --smp 2,sockets=2,cores=1,threads=1 --memory 512M
  --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m0,size=256M
  --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m1,size=256M
  --qemu-arg=-numa --qemu-arg=node,nodeid=0,cpus=0,memdev=m0
  --qemu-arg=-numa --qemu-arg=node,nodeid=1,cpus=1,memdev=m1)
quarn_ktest(reclaim_show_mem SUITES reclaim_show_mem TIMEOUT 120
  ARGS ${MM3_TWO_NODES}
    --expect "show_mem test: full report" --expect "Show Memory" --expect "Mem-Info:"
    --expect "active_anon:" --expect " free:" --expect "Node 0 active_anon:"
    --expect "Node 1 active_anon:" --expect "lowmem_reserve[]: 0 "
    --expect "total pagecache pages" --expect "pages RAM" --expect "pages HighMem/MovableOnly"
    --expect "pages reserved" --expect "pages cma reserved" --expect "pages hwpoisoned"
    --expect "show_mem test: node 1 only" --expect "Mem-Info:" --expect "Node 1 active_anon:"
    --expect "Node 1 DMA32: " --expect "pages hwpoisoned" --expect "show_mem test: done"
    --expect-re "^Node 0 DMA32 free:[0-9]+kB min:[0-9]+kB low:[0-9]+kB high:[0-9]+kB active_anon:[0-9]+kB .* free_pcp:[0-9]+kB local_pcp:[0-9]+kB free_cma:[0-9]+kB$"
    --expect-re "^Node 0 DMA32: ([0-9]+[*][0-9]+kB ([(][UMEHCI]+[)] )?){11}= [0-9]+kB$"
    --expect-re "^Node 1 active_anon:[0-9]+kB .* all_unreclaimable[?] no$")

# Device memory: fake ranges above RAM mapped, walked and unmapped in-kernel.
quarn_ktest(mm_device_memremap SUITES mm_device_memremap TIMEOUT 120 ARGS --memory 256M)

# The firmware loader's sleep cache, with the sleep notifier called in-kernel.
quarn_ktest(firmware_cache SUITES firmware_cache TIMEOUT 120)

# Node hot-add: node 1 has a CPU and no memory until the DIMM on it is added.
quarn_ktest(reclaim_node_hotadd SUITES reclaim_node_hotadd TIMEOUT 180
  ARGS --smp 2 --memory 512M,slots=2,maxmem=2G
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m0,size=512M
    --qemu-arg=-numa --qemu-arg=node,nodeid=0,cpus=0,memdev=m0
    --qemu-arg=-numa --qemu-arg=node,nodeid=1,cpus=1
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=dimm1,size=128M
    --qemu-arg=-device --qemu-arg=pc-dimm,id=dimm1,memdev=dimm1,node=1)
