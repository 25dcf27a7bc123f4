# Data movement: Internet checksums, copy iterators, scatter lists, netlink attributes, kfifo.
quarn_ktest(datamove SUITES csum,iov_iter,scatterlist,nlattr,kfifo)
