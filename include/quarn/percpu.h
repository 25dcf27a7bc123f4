/*
 * Per-CPU variables. Each CPU's GS base holds its offset from the link-time copy (0 for CPU 0
 * until the per-CPU areas exist), so %gs:var reaches this CPU's instance of var.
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
#define this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define this_cpu_write(var, val) do { *this_cpu_ptr(&(var)) = (val); } while (0)
#define this_cpu_inc(var) do { ++*this_cpu_ptr(&(var)); } while (0)
#define this_cpu_dec(var) do { --*this_cpu_ptr(&(var)); } while (0)
#define this_cpu_add(var, v) do { *this_cpu_ptr(&(var)) += (v); } while (0)
#define get_cpu_var(var) (*this_cpu_ptr(&(var)))
#define smp_processor_id() this_cpu_read(cpu_number)
#define raw_smp_processor_id() smp_processor_id()
