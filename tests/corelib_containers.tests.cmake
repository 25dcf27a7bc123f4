# Core library: the scanner, containers, per-CPU counters and reference counts,
# proportions, queue limits and interrupt moderation.
quarn_ktest(corelib_containers SUITES sscanf,percpu_counter,dql,flex_proportions,genradix,btree,percpu_ref,assoc_array,cpu_rmap,dim)
