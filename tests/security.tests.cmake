# The security framework, the capability module, Yama and secure computing.
quarn_ktest(security SUITES security_cap,security_lsm,security_yama,security_seccomp
  ARGS --expect "LSM: Security Framework initializing" --expect "Yama: becoming mindful.")
quarn_debug_ktest(security SUITES security_cap,security_lsm,security_yama,security_seccomp)
