# Compression: decompressor selection and the boot-time decompressors, LZO, the library
# decoders (zstd as squashfs drives it), the early cpio search.

quarn_ktest(compress SUITES decompress,lzo,earlycpio TIMEOUT 180)
