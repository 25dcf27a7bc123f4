# In-kernel suites, booted in groups. A new suite joins a group here (or gets its own line).
quarn_ktest(framework SUITES ktest_self)
