/*
 * Building a system-call table at compile time from one of the lists in syscalls/: every slot
 * starts as the unused-slot handler and each listed call replaces its own. Entry points that
 * no subsystem defines yet are weak stand-ins for the unused-slot handler, so every table is
 * complete and read-only from the start and a subsystem's handler takes its slot at link time.
 */
#pragma once
#include <asm/syscall.h>

template <unsigned long N> struct syscall_slots {
	sys_call_ptr_t slot[N];
};

template <unsigned long N> constexpr syscall_slots<N> syscall_slots_filled(sys_call_ptr_t ni)
{
	syscall_slots<N> t{};
	for (auto &s : t.slot)
		s = ni;
	return t;
}

/* Makes `entry` a weak symbol for `stub` (the assembler tolerates a name listed twice). */
#define SYSCALL_WEAK_ENTRY(entry, stub) \
	__asm__(".weak " #entry "\n\t.set " #entry ", " #stub "\n\t");

/* Initialiser lists of N slots of a constexpr table (expanded in order). */
#define SYSCALL_SLOT(t, i)       t.slot[i],
#define SYSCALL_SLOTS4(t, i)     SYSCALL_SLOT(t, i) SYSCALL_SLOT(t, i + 1) SYSCALL_SLOT(t, i + 2) SYSCALL_SLOT(t, i + 3)
#define SYSCALL_SLOTS16(t, i)    SYSCALL_SLOTS4(t, i) SYSCALL_SLOTS4(t, i + 4) SYSCALL_SLOTS4(t, i + 8) SYSCALL_SLOTS4(t, i + 12)
#define SYSCALL_SLOTS64(t, i)    SYSCALL_SLOTS16(t, i) SYSCALL_SLOTS16(t, i + 16) SYSCALL_SLOTS16(t, i + 32) SYSCALL_SLOTS16(t, i + 48)
#define SYSCALL_SLOTS256(t, i)   SYSCALL_SLOTS64(t, i) SYSCALL_SLOTS64(t, i + 64) SYSCALL_SLOTS64(t, i + 128) SYSCALL_SLOTS64(t, i + 192)
/* 436 = 256 + 64 + 64 + 16 + 16 + 16 + 4. */
#define SYSCALL_SLOTS436(t)                                                                 \
	SYSCALL_SLOTS256(t, 0) SYSCALL_SLOTS64(t, 256) SYSCALL_SLOTS64(t, 320)              \
	SYSCALL_SLOTS16(t, 384) SYSCALL_SLOTS16(t, 400) SYSCALL_SLOTS16(t, 416) SYSCALL_SLOTS4(t, 432)
/* 548 = 512 + 32 + 4. */
#define SYSCALL_SLOTS548(t)                                                                 \
	SYSCALL_SLOTS256(t, 0) SYSCALL_SLOTS256(t, 256) SYSCALL_SLOTS16(t, 512)             \
	SYSCALL_SLOTS16(t, 528) SYSCALL_SLOTS4(t, 544)
