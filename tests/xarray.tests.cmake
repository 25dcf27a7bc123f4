# XArray and radix tree: in-kernel suites.
quarn_ktest(xarray SUITES xarray,radix_tree)
