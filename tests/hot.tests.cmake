# Memory hot-plug: boot pages, block size and resource walks on a plain machine; a DIMM added
# and removed twice on a machine with a memory slot.
quarn_ktest(hotplug_boot SUITES hotplug_boot TIMEOUT 120
  ARGS --expect "resource sanity check: requesting [mem 0x1000002000-0x1000005fff], which spans more than System RAM")
quarn_ktest(hotplug_remove SUITES hotplug_remove TIMEOUT 180
  ARGS --memory 512M,slots=2,maxmem=2G
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=dimm1,size=128M
    --qemu-arg=-device --qemu-arg=pc-dimm,id=dimm1,memdev=dimm1)
