# Special-memory pools: placement policies, alignment, free and coalescing, accounting.
quarn_ktest(genalloc SUITES genalloc)

# Scalable bit maps and the tag queue: geometry, hints, deferred frees, batched wake-ups.
quarn_ktest(sbitmap SUITES sbitmap)
