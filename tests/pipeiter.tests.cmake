# Copy iterator into pipes: ring filling, page references, advance/revert truncation, page extraction.
quarn_ktest(pipeiter SUITES iov_iter_pipe)
