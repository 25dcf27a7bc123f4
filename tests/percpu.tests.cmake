# Per-CPU memory: the boot CPU on its first-chunk unit, dynamic areas, refusals, the
# allocator's hints checked against a model, and chunks beyond the first in the vmalloc space.
quarn_ktest(percpu SUITES percpu
  ARGS --expect-re "percpu: Embedded [0-9]+ pages/cpu s[0-9]+ r8192 d[0-9]+ u2097152"
       --expect "percpu: allocation failed, size=1024 align=8 atomic=0, alloc from reserved chunk failed")

# The page-by-page first chunk needs the vmalloc space: until then the request is served embedded.
quarn_ktest(percpu_alloc_page SUITES percpu APPEND "percpu_alloc=page"
  ARGS --expect "setup_percpu: NR_CPUS:8192"
       --reject "embed allocator failed"
       --expect-re "percpu: Embedded [0-9]+ pages/cpu")

# Four possible CPUs: every unit of every chunk is a separate copy.
quarn_ktest(percpu_smp4 SUITES percpu ARGS --smp 4)
