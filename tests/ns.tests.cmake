# Namespaces, namespace files, kcmp, process accounting and autogroups from user space.
quarn_utest(ns SMP 2 APPEND "utest=ns_unshare,ns_setns,ns_nsfs,ns_pid,ns_user,ns_kcmp,ns_acct,ns_autogroup")
quarn_ktest(ns SUITES ns_acct_encoding)
quarn_utest(ns_leak SMP 2 APPEND "utest=ns_leak")
