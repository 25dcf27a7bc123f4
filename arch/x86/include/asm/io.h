/* Port I/O instructions. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

static __always_inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %b0, %w1" ::"a"(v), "Nd"(port)); }
static __always_inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %w0, %w1" ::"a"(v), "Nd"(port)); }
static __always_inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %w1" ::"a"(v), "Nd"(port)); }
static __always_inline u8 inb(u16 port) { u8 v; __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port)); return v; }
static __always_inline u16 inw(u16 port) { u16 v; __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port)); return v; }
static __always_inline u32 inl(u16 port) { u32 v; __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port)); return v; }

/* The delay after a port access that slow legacy devices need; the method is chosen at boot. */
extern "C" void native_io_delay(void);
static inline void outb_p(u8 v, u16 port) { outb(v, port); native_io_delay(); }
static inline u8 inb_p(u16 port) { u8 v = inb(port); native_io_delay(); return v; }

/* ---- Memory-mapped I/O: one access of the given width, never split or merged by the compiler. ---- */
#define X86_MMIO_ACCESSORS(bwl, type)                                                             \
	static __always_inline type read##bwl(const volatile void __iomem *addr)                 \
	{                                                                                         \
		type v;                                                                           \
		__asm__ __volatile__("mov" #bwl " %1, %0" : "=r"(v) : "m"(*(const volatile type *)addr) : "memory"); \
		return v;                                                                         \
	}                                                                                         \
	static __always_inline void write##bwl(type v, volatile void __iomem *addr)              \
	{                                                                                         \
		__asm__ __volatile__("mov" #bwl " %1, %0" : "=m"(*(volatile type *)addr) : "r"(v) : "memory"); \
	}                                                                                         \
	static __always_inline type __raw_read##bwl(const volatile void __iomem *addr)           \
	{                                                                                         \
		return *(const volatile type *)addr;                                              \
	}                                                                                         \
	static __always_inline void __raw_write##bwl(type v, volatile void __iomem *addr)        \
	{                                                                                         \
		*(volatile type *)addr = v;                                                       \
	}

X86_MMIO_ACCESSORS(b, u8)
X86_MMIO_ACCESSORS(w, u16)
X86_MMIO_ACCESSORS(l, u32)
X86_MMIO_ACCESSORS(q, u64)
#undef X86_MMIO_ACCESSORS

#define readb_relaxed(a) readb(a)
#define readw_relaxed(a) readw(a)
#define readl_relaxed(a) readl(a)
#define readq_relaxed(a) readq(a)
#define writeb_relaxed(v, a) writeb(v, a)
#define writew_relaxed(v, a) writew(v, a)
#define writel_relaxed(v, a) writel(v, a)
#define writeq_relaxed(v, a) writeq(v, a)

/* ---- String port I/O: count elements between a buffer and one port. ---- */
static inline void insb(u16 port, void *addr, unsigned long count)
{
	__asm__ __volatile__("rep insb" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void insw(u16 port, void *addr, unsigned long count)
{
	__asm__ __volatile__("rep insw" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void insl(u16 port, void *addr, unsigned long count)
{
	__asm__ __volatile__("rep insl" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void outsb(u16 port, const void *addr, unsigned long count)
{
	__asm__ __volatile__("rep outsb" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void outsw(u16 port, const void *addr, unsigned long count)
{
	__asm__ __volatile__("rep outsw" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
static inline void outsl(u16 port, const void *addr, unsigned long count)
{
	__asm__ __volatile__("rep outsl" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}

/* ---- Bulk copies with device memory (naturally aligned accesses of at most 4 bytes). ---- */
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t count);
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t count);
void memset_io(volatile void __iomem *addr, int value, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
