/* The boot-time gzip decompressor (calling convention in <quarn/decompress/generic.h>). */
#pragma once
#include <quarn/decompress/generic.h>

decompress_fn gunzip;

/* gunzip with an explicit output capacity @out_len (0: up to the end of the address space). */
int __gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
	     long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len, long *pos,
	     void (*error)(const char *x));
