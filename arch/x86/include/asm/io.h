/* Port I/O instructions. */
#pragma once
#include <quarn/types.h>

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
