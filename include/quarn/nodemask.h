/*
 * NUMA node masks: a fixed bit map of MAX_NUMNODES bits with value semantics. The macros take
 * masks by name (node_set(n, mask)) like the CPU-mask helpers take pointers.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/bitmap.h>
#include <quarn/numa.h>

static_assert(MAX_NUMNODES == (1 << NODES_SHIFT), "node masks hold 1024 nodes");

typedef struct {
	DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;

static constexpr nodemask_t __nodemask_all(void)
{
	nodemask_t m{};
	for (unsigned int i = 0; i < BITS_TO_LONGS(MAX_NUMNODES); i++)
		m.bits[i] = ~0UL;
	return m;
}
#define NODE_MASK_ALL  __nodemask_all()
#define NODE_MASK_NONE (nodemask_t{})

#define nodes_addr(src) ((src).bits)

static inline void __node_set(int node, nodemask_t *dstp) { set_bit(node, dstp->bits); }
static inline void __node_clear(int node, nodemask_t *dstp) { clear_bit(node, dstp->bits); }
static inline bool __node_test_and_set(int node, nodemask_t *addr) { return test_and_set_bit(node, addr->bits); }
#define node_set(node, dst)          __node_set((node), &(dst))
#define node_clear(node, dst)        __node_clear((node), &(dst))
#define node_isset(node, nodemask)   test_bit((node), (nodemask).bits)
#define node_test_and_set(node, nodemask) __node_test_and_set((node), &(nodemask))
#define nodes_setall(dst)            bitmap_fill((dst).bits, MAX_NUMNODES)
#define nodes_clear(dst)             bitmap_zero((dst).bits, MAX_NUMNODES)
#define nodes_and(dst, src1, src2)   bitmap_and((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_or(dst, src1, src2)    bitmap_or((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_xor(dst, src1, src2)   bitmap_xor((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_andnot(dst, src1, src2) bitmap_andnot((dst).bits, (src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_complement(dst, src)   bitmap_complement((dst).bits, (src).bits, MAX_NUMNODES)
#define nodes_equal(src1, src2)      bitmap_equal((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_intersects(src1, src2) bitmap_intersects((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_subset(src1, src2)     bitmap_subset((src1).bits, (src2).bits, MAX_NUMNODES)
#define nodes_empty(src)             bitmap_empty((src).bits, MAX_NUMNODES)
#define nodes_full(nodemask)         bitmap_full((nodemask).bits, MAX_NUMNODES)
#define nodes_weight(nodemask)       bitmap_weight((nodemask).bits, MAX_NUMNODES)
#define nodes_shift_right(dst, src, n) bitmap_shift_right((dst).bits, (src).bits, (n), MAX_NUMNODES)
#define nodes_shift_left(dst, src, n)  bitmap_shift_left((dst).bits, (src).bits, (n), MAX_NUMNODES)

/* First, next (after n) and first clear node; MAX_NUMNODES when none. */
static inline int __first_node(const nodemask_t *srcp)
{
	return (int)find_first_bit(srcp->bits, MAX_NUMNODES);
}
static inline int __next_node(int n, const nodemask_t *srcp)
{
	return (int)find_next_bit(srcp->bits, MAX_NUMNODES, n + 1);
}
static inline int __first_unset_node(const nodemask_t *maskp)
{
	return (int)find_first_zero_bit(maskp->bits, MAX_NUMNODES);
}
#define first_node(src)       __first_node(&(src))
#define next_node(n, src)     __next_node((n), &(src))
#define first_unset_node(mask) __first_unset_node(&(mask))
/* The next node after node, wrapping to the first; MAX_NUMNODES for an empty mask. */
int __next_node_in(int node, const nodemask_t *srcp);
#define next_node_in(n, src)  __next_node_in((n), &(src))

static inline nodemask_t nodemask_of_node(int node)
{
	nodemask_t m{};
	__node_set(node, &m);
	return m;
}

#define node_remap(oldbit, old, n) bitmap_bitremap((oldbit), (old).bits, (n).bits, MAX_NUMNODES)
#define nodes_remap(dst, src, old, n) \
	bitmap_remap((dst).bits, (src).bits, (old).bits, (n).bits, MAX_NUMNODES)
#define nodes_onto(dst, orig, relmap) \
	bitmap_onto((dst).bits, (orig).bits, (relmap).bits, MAX_NUMNODES)
#define nodes_fold(dst, orig, sz) bitmap_fold((dst).bits, (orig).bits, (sz), MAX_NUMNODES)
#define nodelist_parse(buf, dst) bitmap_parselist((buf), (dst).bits, MAX_NUMNODES)

#define for_each_node_mask(node, mask)                                           \
	for ((node) = first_node(mask); (node) < MAX_NUMNODES; (node) = next_node((node), (mask)))

/* Arguments for "%*pb" / "%*pbl". */
#define nodemask_pr_args(maskp) MAX_NUMNODES, (maskp)->bits

/*
 * Node states: which nodes are possible, online, have memory (normal or any) or have CPUs.
 * Written at boot and by memory and CPU hot-plug; read without locks.
 */
enum node_states {
	N_POSSIBLE,      /* the node could come online at some time */
	N_ONLINE,        /* the node is online */
	N_NORMAL_MEMORY, /* the node has memory usable by the kernel (DMA, DMA32 or Normal) */
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY,        /* the node has memory of any kind */
	N_CPU,           /* the node has one or more CPUs */
	NR_NODE_STATES
};

extern nodemask_t node_states[NR_NODE_STATES];
extern unsigned int nr_node_ids;
extern unsigned int nr_online_nodes;

static inline bool node_state(int node, enum node_states state)
{
	return node_isset(node, node_states[state]);
}
void node_set_state(int node, enum node_states state);
void node_clear_state(int node, enum node_states state);
static inline int num_node_state(enum node_states state)
{
	return (int)nodes_weight(node_states[state]);
}

/* A function, not a macro: older callers declare it as one. */
bool node_online(int node);
static inline bool node_possible(int node) { return node_state(node, N_POSSIBLE); }
static inline void node_set_online(int nid) { node_set_state(nid, N_ONLINE); }
static inline void node_set_offline(int nid) { node_clear_state(nid, N_ONLINE); }

#define for_each_node_state(__node, __state) for_each_node_mask((__node), node_states[__state])
#define for_each_node(node)        for_each_node_state(node, N_POSSIBLE)
#define for_each_online_node(node) for_each_node_state(node, N_ONLINE)
#define first_online_node          first_node(node_states[N_ONLINE])
#define first_memory_node          first_node(node_states[N_MEMORY])
#define num_online_nodes()         num_node_state(N_ONLINE)
#define num_possible_nodes()       num_node_state(N_POSSIBLE)
#define node_online_map            node_states[N_ONLINE]
#define node_possible_map          node_states[N_POSSIBLE]
