/*
 * I/O cookie accessors: a cookie is either a mapped register address (at or above
 * PIO_RESERVED) or an x86 port (PIO_OFFSET + port, strictly above PIO_OFFSET); anything lower
 * is a driver bug that is reported (the first ten times) and read as all ones.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/io.h>
#include <quarn/jump_label.h>

/* Memory encryption of a guest makes string port instructions unusable (they must be emulated). */
DEFINE_STATIC_KEY_FALSE(sev_enable_key);

static int bad_io_access_count = 10;

void bad_io_access(unsigned long port, const char *access)
{
	if (bad_io_access_count > 0) {
		bad_io_access_count--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

/*
 * Dispatch on the cookie: is_pio runs with the port number, is_mmio with the address, and a
 * bad cookie is reported with the given text.
 */
#define IO_COND(addr, is_pio, is_mmio, text)                                                      \
	do {                                                                                      \
		unsigned long port = (unsigned long)(addr);                               \
		if (port >= PIO_RESERVED) {                                                       \
			is_mmio;                                                                  \
		} else if (port > PIO_OFFSET) {                                                   \
			port &= PIO_MASK;                                                         \
			is_pio;                                                                   \
		} else {                                                                          \
			bad_io_access(port, text);                                                \
		}                                                                                 \
	} while (0)

static inline u16 pio_read16be(unsigned long port) { return __builtin_bswap16(inw((u16)port)); }
static inline u32 pio_read32be(unsigned long port) { return __builtin_bswap32(inl((u16)port)); }
static inline void pio_write16be(u16 val, unsigned long port) { outw(__builtin_bswap16(val), (u16)port); }
static inline void pio_write32be(u32 val, unsigned long port) { outl(__builtin_bswap32(val), (u16)port); }

static u64 pio_read64_lo_hi(unsigned long port)
{
	u64 lo = inl((u16)port);
	u64 hi = inl((u16)(port + 4));
	return lo | (hi << 32);
}
static u64 pio_read64_hi_lo(unsigned long port)
{
	u64 hi = inl((u16)(port + 4));
	u64 lo = inl((u16)port);
	return lo | (hi << 32);
}
/* Big-endian: the value's low half is the swapped long at port + 4, its high half at port. */
static u64 pio_read64be_lo_hi(unsigned long port)
{
	u64 lo = pio_read32be(port + 4);
	u64 hi = pio_read32be(port);
	return lo | (hi << 32);
}
static u64 pio_read64be_hi_lo(unsigned long port)
{
	u64 hi = pio_read32be(port);
	u64 lo = pio_read32be(port + 4);
	return lo | (hi << 32);
}
static void pio_write64_lo_hi(u64 val, unsigned long port)
{
	outl((u32)val, (u16)port);
	outl((u32)(val >> 32), (u16)(port + 4));
}
static void pio_write64_hi_lo(u64 val, unsigned long port)
{
	outl((u32)(val >> 32), (u16)(port + 4));
	outl((u32)val, (u16)port);
}
static void pio_write64be_lo_hi(u64 val, unsigned long port)
{
	pio_write32be((u32)val, port + 4);
	pio_write32be((u32)(val >> 32), port);
}
static void pio_write64be_hi_lo(u64 val, unsigned long port)
{
	pio_write32be((u32)(val >> 32), port);
	pio_write32be((u32)val, port + 4);
}

void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
	if (port > PIO_MASK)
		return nullptr;
	return (void __iomem *)(unsigned long)(port + PIO_OFFSET);
}

void ioport_unmap(void __iomem *addr)
{
}

unsigned int ioread8(const void __iomem *addr)
{
	IO_COND(addr, return inb((u16)port), return readb(addr), "return inb(port)");
	return 0xff;
}
unsigned int ioread16(const void __iomem *addr)
{
	IO_COND(addr, return inw((u16)port), return readw(addr), "return inw(port)");
	return 0xffff;
}
unsigned int ioread16be(const void __iomem *addr)
{
	IO_COND(addr, return pio_read16be(port), return __builtin_bswap16(readw(addr)),
		"return pio_read16be(port)");
	return 0xffff;
}
unsigned int ioread32(const void __iomem *addr)
{
	IO_COND(addr, return inl((u16)port), return readl(addr), "return inl(port)");
	return 0xffffffff;
}
unsigned int ioread32be(const void __iomem *addr)
{
	IO_COND(addr, return pio_read32be(port), return __builtin_bswap32(readl(addr)),
		"return pio_read32be(port)");
	return 0xffffffff;
}
u64 ioread64_lo_hi(const void __iomem *addr)
{
	IO_COND(addr, return pio_read64_lo_hi(port), return readq(addr), "return pio_read64_lo_hi(port)");
	return 0xffffffffffffffffULL;
}
u64 ioread64_hi_lo(const void __iomem *addr)
{
	IO_COND(addr, return pio_read64_hi_lo(port), return readq(addr), "return pio_read64_hi_lo(port)");
	return 0xffffffffffffffffULL;
}
u64 ioread64be_lo_hi(const void __iomem *addr)
{
	IO_COND(addr, return pio_read64be_lo_hi(port), return __builtin_bswap64(readq(addr)),
		"return pio_read64be_lo_hi(port)");
	return 0xffffffffffffffffULL;
}
u64 ioread64be_hi_lo(const void __iomem *addr)
{
	IO_COND(addr, return pio_read64be_hi_lo(port), return __builtin_bswap64(readq(addr)),
		"return pio_read64be_hi_lo(port)");
	return 0xffffffffffffffffULL;
}

void iowrite8(u8 val, void __iomem *addr)
{
	IO_COND(addr, outb(val, (u16)port), writeb(val, addr), "outb(val,port)");
}
void iowrite16(u16 val, void __iomem *addr)
{
	IO_COND(addr, outw(val, (u16)port), writew(val, addr), "outw(val,port)");
}
void iowrite16be(u16 val, void __iomem *addr)
{
	IO_COND(addr, pio_write16be(val, port), writew(__builtin_bswap16(val), addr),
		"pio_write16be(val,port)");
}
void iowrite32(u32 val, void __iomem *addr)
{
	IO_COND(addr, outl(val, (u16)port), writel(val, addr), "outl(val,port)");
}
void iowrite32be(u32 val, void __iomem *addr)
{
	IO_COND(addr, pio_write32be(val, port), writel(__builtin_bswap32(val), addr),
		"pio_write32be(val,port)");
}
void iowrite64_lo_hi(u64 val, void __iomem *addr)
{
	IO_COND(addr, pio_write64_lo_hi(val, port), writeq(val, addr), "pio_write64_lo_hi(val, port)");
}
void iowrite64_hi_lo(u64 val, void __iomem *addr)
{
	IO_COND(addr, pio_write64_hi_lo(val, port), writeq(val, addr), "pio_write64_hi_lo(val, port)");
}
void iowrite64be_lo_hi(u64 val, void __iomem *addr)
{
	IO_COND(addr, pio_write64be_lo_hi(val, port), writeq(__builtin_bswap64(val), addr),
		"pio_write64be_lo_hi(val, port)");
}
void iowrite64be_hi_lo(u64 val, void __iomem *addr)
{
	IO_COND(addr, pio_write64be_hi_lo(val, port), writeq(__builtin_bswap64(val), addr),
		"pio_write64be_hi_lo(val, port)");
}

/* ---- repeated transfers to/from one register ---- */

template <typename T, T (*rd)(const volatile void __iomem *)>
static void mmio_ins(const void __iomem *addr, void *dst, unsigned long count)
{
	T *d = (T *)dst;
	for (int n = (int)count; n > 0; n--) {
		T v = rd(addr);
		__builtin_memcpy(d++, &v, sizeof(T));
	}
}

template <typename T, void (*wr)(T, volatile void __iomem *)>
static void mmio_outs(void __iomem *addr, const void *src, unsigned long count)
{
	const T *s = (const T *)src;
	for (int n = (int)count; n > 0; n--) {
		T v;
		__builtin_memcpy(&v, s++, sizeof(T));
		wr(v, addr);
	}
}

/* Under memory encryption the string port instructions are replaced by single accesses. */
template <typename T, T (*in)(u16), void (*ins)(u16, void *, unsigned long)>
static void port_ins(unsigned long port, void *dst, unsigned long count)
{
	if (static_branch_unlikely(&sev_enable_key)) {
		T *d = (T *)dst;
		while (count--) {
			T v = in((u16)port);
			__builtin_memcpy(d++, &v, sizeof(T));
		}
		return;
	}
	ins((u16)port, dst, count);
}

template <typename T, void (*out)(T, u16), void (*outs)(u16, const void *, unsigned long)>
static void port_outs(unsigned long port, const void *src, unsigned long count)
{
	if (static_branch_unlikely(&sev_enable_key)) {
		const T *s = (const T *)src;
		while (count--) {
			T v;
			__builtin_memcpy(&v, s++, sizeof(T));
			out(v, (u16)port);
		}
		return;
	}
	outs((u16)port, src, count);
}

static u8 in8(u16 p) { return inb(p); }
static u16 in16(u16 p) { return inw(p); }
static u32 in32(u16 p) { return inl(p); }
static void out8(u8 v, u16 p) { outb(v, p); }
static void out16(u16 v, u16 p) { outw(v, p); }
static void out32(u32 v, u16 p) { outl(v, p); }

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, (port_ins<u8, in8, insb>(port, dst, count)), (mmio_ins<u8, readb>(addr, dst, count)),
		"insb(port,dst,count)");
}
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, (port_ins<u16, in16, insw>(port, dst, count)), (mmio_ins<u16, readw>(addr, dst, count)),
		"insw(port,dst,count)");
}
void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, (port_ins<u32, in32, insl>(port, dst, count)), (mmio_ins<u32, readl>(addr, dst, count)),
		"insl(port,dst,count)");
}
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, (port_outs<u8, out8, outsb>(port, src, count)), (mmio_outs<u8, writeb>(addr, src, count)),
		"outsb(port, src, count)");
}
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, (port_outs<u16, out16, outsw>(port, src, count)), (mmio_outs<u16, writew>(addr, src, count)),
		"outsw(port, src, count)");
}
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, (port_outs<u32, out32, outsl>(port, src, count)), (mmio_outs<u32, writel>(addr, src, count)),
		"outsl(port, src,count)");
}
