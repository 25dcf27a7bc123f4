/*
 * Benchmark of the first touch of anonymous memory: each operation writes one byte into a
 * page never touched before, so it costs one page fault that allocates, zeroes and maps a
 * page (the user copy around it included).
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include "test_mm.h"

namespace {

constexpr unsigned long BENCH_BASE = 0x20000000UL;
constexpr unsigned long BENCH_PAGES = 1000;

struct fault_bench {
	struct mm_struct *mm;
};

int fault_setup(void *arg)
{
	auto *fb = static_cast<struct fault_bench *>(arg);
	unsigned long a = vm_mmap(nullptr, BENCH_BASE, BENCH_PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	(void)fb;
	return a == BENCH_BASE ? 0 : -ENOMEM;
}

void fault_teardown(void *arg)
{
	(void)arg;
	(void)vm_munmap(BENCH_BASE, BENCH_PAGES * PAGE_SIZE);
}

void first_touch_op(void *arg, unsigned long i)
{
	(void)arg;
	u8 v = 1;
	(void)copy_to_user(user_ptr<void>(BENCH_BASE + i * PAGE_SIZE), &v, 1);
}

void vm_suite(struct kbench *b)
{
	struct mm_struct *mm = new_mm();
	if (!mm) {
		kbench_fail(b, "anon_first_touch_fault", "no address space");
		return;
	}
	enter_mm(mm);

	struct fault_bench fb = { mm };
	/* Faults allocate and may sleep: interrupts stay on. */
	struct kbench_op op = { .name = "anon_first_touch_fault", .fn = first_touch_op, .arg = &fb,
				.n = BENCH_PAGES, .setup = fault_setup, .teardown = fault_teardown,
				.flags = KBENCH_IRQS_ON, .cleared = PAGE_SIZE };
	kbench_run(b, &op);

	leave_mm_space(mm);
	mmput(mm);
}

} // namespace

KBENCH_SUITE(vm, vm_suite);
