/*
 * Hardware layouts of the descriptor tables: 8-byte segment descriptors, 16-byte system
 * descriptors (TSS, LDT) and 16-byte interrupt gates, with constexpr builders so that the
 * bit positions live here and nowhere else.
 */
#pragma once
#include <quarn/types.h>

/* An 8-byte code or data segment descriptor. */
struct desc_struct {
	u64 raw;

	static constexpr u64 TYPE_ACCESSED = 1;
	/* flags: type (bits 0-3), S (4), DPL (5-6), P (7), AVL (12), L (13), D (14), G (15). */
	static constexpr desc_struct make(u16 flags, u32 base, u32 limit)
	{
		return desc_struct{ ((u64)(base & 0xff000000u) << 32) | ((u64)(flags & 0xf0ffu) << 40) |
				    ((u64)(limit & 0xf0000u) << 32) | ((u64)(base & 0x00ffffffu) << 16) |
				    (limit & 0xffffu) };
	}
	constexpr unsigned type() const { return (unsigned)(raw >> 40) & 0xf; }
	constexpr bool s() const { return (raw >> 44) & 1; }
	constexpr unsigned dpl() const { return (unsigned)(raw >> 45) & 3; }
	constexpr bool present() const { return (raw >> 47) & 1; }
	constexpr bool l() const { return (raw >> 53) & 1; }
	constexpr bool d() const { return (raw >> 54) & 1; }
	constexpr bool g() const { return (raw >> 55) & 1; }
	constexpr u32 limit() const { return (u32)((raw & 0xffff) | ((raw >> 32) & 0xf0000)); }
	constexpr u32 base() const
	{
		return (u32)(((raw >> 16) & 0xffffff) | ((raw >> 32) & 0xff000000u));
	}
	/* A code or data segment (S set) whose accessed bit the processor would have to write. */
	constexpr bool is_code_or_data() const { return s() && present(); }
	constexpr bool accessed() const { return type() & TYPE_ACCESSED; }
};
static_assert(sizeof(struct desc_struct) == 8, "segment descriptor is 8 bytes");

/* Flag words for desc_struct::make: the kernel's and user mode's flat segments. */
#define DESC_FLAGS_KERNEL32_CS 0xc09b /* 32-bit code, execute/read, accessed */
#define DESC_FLAGS_KERNEL_CS   0xa09b /* 64-bit code, execute/read, accessed */
#define DESC_FLAGS_KERNEL_DS   0xc093 /* data, read/write, accessed */
#define DESC_FLAGS_USER32_CS   0xc0fb
#define DESC_FLAGS_USER_DS     0xc0f3
#define DESC_FLAGS_USER_CS     0xa0fb
/* The per-CPU number segment: present, DPL 3, 32-bit, type 5 (read-only, expand-down, accessed). */
#define DESC_FLAGS_CPUNODE     0x40f5

/* System descriptor types. */
enum {
	DESC_TSS = 0x9, /* available 64-bit TSS */
	DESC_LDT = 0x2,
};

/* A 16-byte system descriptor (TSS or LDT) occupying two table slots. */
struct ldttss_desc {
	u64 lo, hi;

	static constexpr ldttss_desc make(unsigned type, unsigned long base, u32 limit)
	{
		/* Present (bit 47), DPL 0, S clear. */
		return ldttss_desc{ (limit & 0xffffu) | ((u64)(base & 0xffffff) << 16) |
					    ((u64)(type & 0xf) << 40) | (1ULL << 47) |
					    ((u64)(limit & 0xf0000u) << 32) |
					    ((u64)(base & 0xff000000ul) << 32),
				    base >> 32 };
	}
	constexpr unsigned type() const { return (unsigned)(lo >> 40) & 0xf; }
	constexpr unsigned long base() const
	{
		return ((lo >> 16) & 0xffffff) | ((lo >> 32) & 0xff000000ul) | (hi << 32);
	}
	constexpr u32 limit() const { return (u32)((lo & 0xffff) | ((lo >> 32) & 0xf0000)); }
};
static_assert(sizeof(struct ldttss_desc) == 16, "system descriptor is 16 bytes");

/* Gate types. */
enum {
	GATE_INTERRUPT = 0xe,
	GATE_TRAP = 0xf,
};

/* The `bits` word of a gate: ist (0-2), type (8-11), dpl (13-14), p (15). */
struct idt_bits {
	static constexpr u16 make(unsigned ist, unsigned type, unsigned dpl, bool p)
	{
		return (u16)((ist & 7) | ((type & 0x1f) << 8) | ((dpl & 3) << 13) | ((unsigned)p << 15));
	}
	static constexpr unsigned ist(u16 b) { return b & 7; }
	static constexpr unsigned type(u16 b) { return (b >> 8) & 0x1f; }
	static constexpr unsigned dpl(u16 b) { return (b >> 13) & 3; }
	static constexpr bool p(u16 b) { return (b >> 15) & 1; }
};

/* One 16-byte IDT entry. */
struct gate_struct {
	u16 offset_low;
	u16 segment;
	u16 bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;

	constexpr unsigned long offset() const
	{
		return offset_low | ((unsigned long)offset_middle << 16) |
		       ((unsigned long)offset_high << 32);
	}
};
static_assert(sizeof(struct gate_struct) == 16, "gate descriptor is 16 bytes");
typedef struct gate_struct gate_desc;

/* The operand of LGDT/LIDT/SGDT/SIDT. */
struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;
static_assert(sizeof(struct desc_ptr) == 10, "descriptor-table register is 10 bytes");
