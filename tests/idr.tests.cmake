# ID allocators: in-kernel suites.
quarn_ktest(idr SUITES idr,ida)
