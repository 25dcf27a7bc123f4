# Core library: bit maps, CPU and node masks, trees, lists, CRCs and hashes.
quarn_ktest(corelib SUITES bitmap,cpumask,rbtree,interval_tree,plist,timerqueue,list_sort,llist,crc,jhash,minmax)
# Mask texts printed through "%*pb" / "%*pbl".
quarn_ktest(corelib_print SUITES bitmap_print)
