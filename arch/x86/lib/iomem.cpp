/* Bulk copies between memory and mapped device memory, using naturally aligned device accesses. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <asm/io.h>

/*
 * Walk `count` bytes so that every access on the device side (at `io`) is naturally aligned
 * and at most 4 bytes: one byte to reach 2-byte alignment, two to reach 4, then words, then a
 * 2- and 1-byte tail. `step(width, offset)` moves `width` bytes at `offset`.
 */
template <typename Step> static void io_walk(unsigned long io, size_t count, Step step)
{
	size_t off = 0;
	if (count && ((io + off) & 1)) {
		step(1, off);
		off++;
		count--;
	}
	if (count > 1 && ((io + off) & 2)) {
		step(2, off);
		off += 2;
		count -= 2;
	}
	for (; count >= 4; count -= 4, off += 4)
		step(4, off);
	if (count & 2) {
		step(2, off);
		off += 2;
	}
	if (count & 1)
		step(1, off);
}

void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t count)
{
	char *d = (char *)dst;
	const volatile char *s = (const volatile char *)src;
	io_walk((unsigned long)src, count, [&](int width, size_t off) {
		if (width == 1) {
			u8 v = readb(s + off);
			__builtin_memcpy(d + off, &v, 1);
		} else if (width == 2) {
			u16 v = readw(s + off);
			__builtin_memcpy(d + off, &v, 2);
		} else {
			u32 v = readl(s + off);
			__builtin_memcpy(d + off, &v, 4);
		}
	});
}

void memcpy_toio(volatile void __iomem *dst, const void *src, size_t count)
{
	volatile char *d = (volatile char *)dst;
	const char *s = (const char *)src;
	io_walk((unsigned long)dst, count, [&](int width, size_t off) {
		if (width == 1) {
			u8 v;
			__builtin_memcpy(&v, s + off, 1);
			writeb(v, d + off);
		} else if (width == 2) {
			u16 v;
			__builtin_memcpy(&v, s + off, 2);
			writew(v, d + off);
		} else {
			u32 v;
			__builtin_memcpy(&v, s + off, 4);
			writel(v, d + off);
		}
	});
}

void memset_io(volatile void __iomem *addr, int value, size_t count)
{
	memset((void *)addr, value, count);
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
	u32 *dst = (u32 *)to;
	const volatile u32 *src = (const volatile u32 *)from;
	for (size_t i = 0; i < count; i++)
		dst[i] = readl(src + i);
}

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
	__asm__ __volatile__("rep movsl" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u64 *dst = (volatile u64 *)to;
	const u64 *src = (const u64 *)from;
	for (size_t i = 0; i < count; i++)
		writeq(src[i], dst + i);
}
