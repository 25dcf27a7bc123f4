# User-mode helpers in-kernel (wait modes, the helper's starting state, disabling), on two
# CPUs with the user-test initramfs for its busybox.
quarn_ktest(umh SUITES umh TIMEOUT 180
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M)

# The core-dump pipe helper and the helpers' capability limits from user space, on two CPUs.
quarn_utest(umh SMP 2 APPEND "utest=core_pipe,umh,spec_ctrl,exec_sighand")

# Idle routines and user-return notifiers, with the default choice, with "idle=poll" and with
# "idle=halt" after a value the option refuses.
quarn_ktest(idle SUITES idle,spec_ctrl ARGS --smp 2)
quarn_ktest(idle_poll SUITES idle APPEND "idle=poll"
  ARGS --smp 2 --expect "process: using polling idle threads")
quarn_ktest(idle_halt SUITES idle APPEND "idle=bogus idle=halt"
  ARGS --smp 2 --expect "Malformed early option 'idle'")
