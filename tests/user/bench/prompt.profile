# The benchmark variant of the default system: the login shell reads this just before its
# first prompt and hands over to the benchmark program, which reports the time so far.
exec /bin/ubench to-prompt
