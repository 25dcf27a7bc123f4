# Saving and printing stack traces over the frame-pointer unwinder; four CPUs so that the
# sleeping task may be walked from another CPU's point of view.
quarn_ktest(stacktrace SUITES stacktrace ARGS --smp 4)
