# Processes: pid numbering and namespaces, set-ID and limit rules, futexes.
quarn_ktest(proc SUITES proc_pid,proc_cred,proc_futex)
quarn_debug_ktest(proc SUITES proc_pid,proc_cred,proc_futex)
