# The random-number generator, getrandom, the pseudo-random generators and the crypto helpers.
# The default CPU has no RDRAND: the generator is seeded from interrupts and timer jitter, and
# the readiness cases run before it is ready.
quarn_ktest(random SUITES chacha,sha1,random_crng,random_pool,random_sources,getrandom,random_sysctl,prandom
  ARGS --smp 2 --expect "crng init done" --reject "trusting CPU")
# A CPU with RDRAND and RDSEED is trusted at start-up.
quarn_ktest(random_cpu_rng SUITES random_crng,random_pool,random_sources,getrandom
  ARGS --qemu-arg=-cpu --qemu-arg=max --expect "random: crng done (trusting CPU's manufacturer)"
  --reject "crng init done")
# Told not to trust it, the same CPU seeds the generator from the input pool.
quarn_ktest(random_untrusted SUITES random_crng,random_sources
  APPEND "random.trust_cpu=off"
  ARGS --qemu-arg=-cpu --qemu-arg=max --expect "crng init done" --reject "trusting CPU")
# The production image's start-up log: the first use before seeding is reported once, and a
# CPU with RDRAND and RDSEED seeds the generator before the first interrupt.
quarn_boot_test(random_unseeded
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=1"
  TIMEOUT 30
  ARGS --expect-exit --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect-re "^random: get_random_bytes called from \\S+ with crng_init=0$"
       --reject "trusting CPU" --reject "WARNING" --reject "negative entropy")
quarn_boot_test(random_trusted_cpu
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=1"
  TIMEOUT 30
  ARGS --expect-exit --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --qemu-arg=-cpu --qemu-arg=max
       --expect-re "^random: get_random_bytes called from \\S+ with crng_init=0$"
       --expect "random: crng done (trusting CPU's manufacturer)"
       --reject "WARNING" --reject "negative entropy")
# The same suites on the debug image (lock assertions, list debugging, undefined-behaviour traps).
quarn_debug_ktest(random SUITES chacha,sha1,random_crng,random_pool,random_sources,getrandom,random_sysctl,prandom
  TIMEOUT 240 ARGS --smp 2 --reject "lock not held" --reject "list_add" --reject "list_del"
  --reject "BUG" --reject "invalid opcode")
# The device files from user space, on two processors (the quarn_utest form, spelt out because
# this file is read before the one that defines it).
quarn_boot_test(user.random TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=random_dev"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
