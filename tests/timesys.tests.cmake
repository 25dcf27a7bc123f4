# The time system calls in their 32-bit and compatibility entry forms.
quarn_ktest(time_compat SUITES time_compat)
