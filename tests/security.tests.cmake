# The security framework, the capability module, Yama and secure computing.
quarn_ktest(security SUITES security_cap,security_lsm,security_yama,security_seccomp
  ARGS --expect "LSM: Security Framework initializing" --expect "Yama: becoming mindful.")
quarn_debug_ktest(security SUITES security_cap,security_lsm,security_yama,security_seccomp)
# The ordering options and their start-up messages: "lsm=" supersedes "security=", unknown names
# are skipped, and the framework reports its choices under "lsm.debug".
quarn_ktest(security_lsm_options SUITES security_lsm
  APPEND "lsm.debug lsm=yama,nosuch,yama security=apparmor"
  ARGS --expect "LSM: security= is ignored because it is superseded by lsm="
       --expect "LSM: first ordering: capability (enabled)"
       --expect "LSM: cmdline ordering: yama (enabled)"
       --expect "LSM: cmdline ignored: nosuch"
       --expect "LSM: initializing yama"
       --expect-re "^LSM: cred blob size     = [0-9]+$"
       --expect "Yama: becoming mindful.")
