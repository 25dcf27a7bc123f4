/*
 * Per-CPU variables and per-CPU memory. Each CPU's GS base holds its offset from the link-time
 * copy (0 for CPU 0 until the per-CPU areas exist), so %gs:var reaches this CPU's instance of
 * var. Dynamic areas from alloc_percpu are addressed the same way: per_cpu_ptr(p, cpu).
 */
#pragma once
#include <quarn/types.h>

#define NR_CPUS 8192
#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(".data..percpu" sec) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name

extern unsigned long __per_cpu_offset[];
extern unsigned int nr_cpu_ids;
DECLARE_PER_CPU(unsigned long, this_cpu_off);
DECLARE_PER_CPU(int, cpu_number);

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), cpu))

static __always_inline unsigned long __my_cpu_offset(void)
{
	unsigned long off;
	__asm__ __volatile__("movq %%gs:%1, %0" : "=r"(off) : "m"(this_cpu_off));
	return off;
}
#define this_cpu_ptr(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + __my_cpu_offset()))
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

/*
 * Operations on this CPU's instance. Additions are one %gs-relative instruction, so an
 * interrupt on this CPU sees the value before or after, never half an update; the read-
 * modify-write forms that return a value and the exchanges are made safe against interrupts
 * on this CPU by the caller's context or by running with interrupts off (one CPU's data).
 */
template <typename T>
static __always_inline void __pcpu_add_op(T *var, long val)
{
	if constexpr (sizeof(T) == 8)
		__asm__ __volatile__("addq %1, %%gs:%0" : "+m"(*var) : "er"(val) : "cc");
	else if constexpr (sizeof(T) == 4)
		__asm__ __volatile__("addl %1, %%gs:%0" : "+m"(*var) : "ir"((int)val) : "cc");
	else if constexpr (sizeof(T) == 2)
		__asm__ __volatile__("addw %1, %%gs:%0" : "+m"(*var) : "ir"((short)val) : "cc");
	else
		__asm__ __volatile__("addb %1, %%gs:%0" : "+m"(*var) : "iq"((char)val) : "cc");
}

#define this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define this_cpu_write(var, val) ({ *this_cpu_ptr(&(var)) = (val); (void)0; })
#define this_cpu_add(var, v) __pcpu_add_op(&(var), (long)(v))
#define this_cpu_sub(var, v) __pcpu_add_op(&(var), -(long)(v))
#define this_cpu_inc(var) this_cpu_add(var, 1)
#define this_cpu_dec(var) this_cpu_sub(var, 1)
#define this_cpu_add_return(var, v) ({ __typeof__(var) *__p = this_cpu_ptr(&(var)); *__p += (v); *__p; })
#define this_cpu_inc_return(var) this_cpu_add_return(var, 1)
#define this_cpu_dec_return(var) this_cpu_add_return(var, -1)
#define this_cpu_xchg(var, nval) ({ __typeof__(var) *__p = this_cpu_ptr(&(var)); __typeof__(var) __o = *__p; *__p = (nval); __o; })
#define this_cpu_cmpxchg(var, oval, nval) ({ __typeof__(var) *__p = this_cpu_ptr(&(var)); __typeof__(var) __o = *__p; if (__o == (oval)) *__p = (nval); __o; })

/* The same where the caller already keeps interrupts or preemption away. */
#define __this_cpu_read(var) this_cpu_read(var)
#define __this_cpu_write(var, val) this_cpu_write(var, val)
#define __this_cpu_add(var, v) this_cpu_add(var, v)
#define __this_cpu_sub(var, v) this_cpu_sub(var, v)
#define __this_cpu_inc(var) this_cpu_inc(var)
#define __this_cpu_dec(var) this_cpu_dec(var)
#define __this_cpu_inc_return(var) this_cpu_inc_return(var)
#define raw_cpu_read(var) this_cpu_read(var)
#define raw_cpu_write(var, val) this_cpu_write(var, val)
#define raw_cpu_add(var, v) this_cpu_add(var, v)
#define raw_cpu_inc(var) this_cpu_inc(var)
#define raw_cpu_dec(var) this_cpu_dec(var)
#define get_cpu_var(var) (*this_cpu_ptr(&(var)))
#define smp_processor_id() this_cpu_read(cpu_number)
#define raw_smp_processor_id() smp_processor_id()

/* --- per-CPU memory ---------------------------------------------------------------------- */

/* Largest allocation and least unit size; least dynamic space the first chunk must offer. */
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
/* The x86 first chunk: room for modules' static data, and dynamic room. */
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)

struct pcpu_group_info {
	int nr_units;             /* units in the group, a multiple of units per allocation */
	unsigned long base_offset; /* from the chunk base */
	unsigned int *cpu_map;     /* unit to CPU; NR_CPUS for an unused unit */
};

/* Boot-time description of the first chunk's layout (one page-rounded boot-memory block). */
struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;
	int nr_groups;
	struct pcpu_group_info groups[];
};

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;

typedef void *(pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int (pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets; /* CPU to byte offset of its unit */

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
[[nodiscard]] int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
					 pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
					 pcpu_fc_alloc_fn_t *alloc_fn, pcpu_fc_free_fn_t *free_fn);
[[nodiscard]] int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t *alloc_fn,
					pcpu_fc_free_fn_t *free_fn,
					pcpu_fc_populate_pte_fn_t *populate_pte_fn);

/* Zeroed per-CPU memory; NULL on failure. */
[[nodiscard]] void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
[[nodiscard]] void *__alloc_percpu(size_t size, size_t align);
[[nodiscard]] void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
/* Physical address behind one CPU's view of a per-CPU variable. */
phys_addr_t per_cpu_ptr_to_phys(void *addr);
/* Pages backing per-CPU memory, every unit counted. */
unsigned long pcpu_nr_pages(void);
int percpu_enable_async(void);

#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
