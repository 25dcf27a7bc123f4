# Object caches, kmalloc classes, memory pools and DMA pools; the debug checks under "zuru_debug";
# and the fast-path instruction counts under -icount (printed, never asserted).
quarn_ktest(zuru SUITES zuru,kmalloc,mempool
  ARGS --expect-re "ZURU: HWalign=[0-9]+, Order=0-3, MinObjects=0, CPUs=[0-9]+, Nodes=1")
quarn_ktest(zuru_debug SUITES zuru_debug,kmalloc APPEND "zuru_debug")
quarn_ktest(zuru_bench SUITES zuru
  ARGS --qemu-arg=-icount --qemu-arg=shift=0,align=off,sleep=off --qemu-arg=-cpu --qemu-arg=max)
quarn_ktest(zuru_debug_list SUITES zuru_debug_list APPEND "zuru_debug=FZx,zuru_sel*"
  ARGS --expect "zuru_debug option 'x' unknown. skipped")
# Without the 16-byte compare-exchange: slab bit locks and the interrupt-off per-CPU exchange.
quarn_ktest(zuru_nocx16 SUITES zuru,kmalloc,mempool ARGS --qemu-arg=-cpu --qemu-arg=qemu64,-cx16)
