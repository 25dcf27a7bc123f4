/* I/O cookies: one handle for a port or a mapped register window, and the accessors that take it. */
#pragma once
#include <asm/io.h>

/* Cookies at or above PIO_RESERVED are addresses; those strictly between PIO_OFFSET and it are ports. */
#define PIO_OFFSET   0x10000UL
#define PIO_MASK     0x0ffffUL
#define PIO_RESERVED 0x40000UL
#define IO_SPACE_LIMIT 0xffff

/* Reports an access through an invalid cookie; only the first ten are printed. */
void bad_io_access(unsigned long port, const char *access);

void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

unsigned int ioread8(const void __iomem *addr);
unsigned int ioread16(const void __iomem *addr);
unsigned int ioread16be(const void __iomem *addr);
unsigned int ioread32(const void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
u64 ioread64_lo_hi(const void __iomem *addr);
u64 ioread64_hi_lo(const void __iomem *addr);
u64 ioread64be_lo_hi(const void __iomem *addr);
u64 ioread64be_hi_lo(const void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);
void iowrite64_lo_hi(u64 val, void __iomem *addr);
void iowrite64_hi_lo(u64 val, void __iomem *addr);
void iowrite64be_lo_hi(u64 val, void __iomem *addr);
void iowrite64be_hi_lo(u64 val, void __iomem *addr);

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);
