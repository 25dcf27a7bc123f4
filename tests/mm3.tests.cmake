# Device memory, non-LRU movable pages with the test image's balloon, node hot-add, the
# memory report and the firmware loader's sleep cache.
quarn_ktest(reclaim_balloon SUITES reclaim_balloon TIMEOUT 180 ARGS --memory 256M)
