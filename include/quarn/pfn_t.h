/*
 * A page-frame number with flags on top: whether the frame has a page descriptor, is device
 * memory, or is a special frame the memory code must never look behind.
 */
#pragma once
#include <quarn/types.h>

typedef struct {
	u64 val;
} pfn_t;

constexpr u64 PFN_FLAGS_MASK = 0xfffULL << 52;
constexpr u64 PFN_SG_CHAIN = 1ULL << 63;
constexpr u64 PFN_SG_LAST = 1ULL << 62;
constexpr u64 PFN_DEV = 1ULL << 61;
constexpr u64 PFN_MAP = 1ULL << 60;
constexpr u64 PFN_SPECIAL = 1ULL << 59;

static inline pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags)
{
	return pfn_t{ ((u64)pfn & ~PFN_FLAGS_MASK) | (flags & PFN_FLAGS_MASK) };
}
static inline pfn_t pfn_to_pfn_t(unsigned long pfn) { return __pfn_to_pfn_t(pfn, 0); }
static inline unsigned long pfn_t_to_pfn(pfn_t pfn) { return (unsigned long)(pfn.val & ~PFN_FLAGS_MASK); }
static inline bool pfn_t_has_page(pfn_t pfn) { return (pfn.val & PFN_MAP) || !(pfn.val & PFN_DEV); }
/* A device-map frame: device memory that has page descriptors. */
static inline bool pfn_t_devmap(pfn_t pfn) { return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }
static inline bool pfn_t_special(pfn_t pfn) { return pfn.val & PFN_SPECIAL; }
