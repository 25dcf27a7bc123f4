/* Tests of the small x86 library items: IOMMU area allocation, system-call snapshots and boot entropy. */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/bitmap.h>
#include <quarn/sched.h>
#include <quarn/iommu-helper.h>
#include <quarn/syscall_info.h>
#include <quarn/error-injection.h>
#include <asm/kaslr.h>
#include <asm/archrandom.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/page_types.h>
#include <asm/stacktrace.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static void iommu_area_alloc_boundaries(struct ktest *t)
{
	unsigned long map[1];
	map[0] = 0;
	KEXPECT_EQ(t, iommu_area_alloc(map, 8, 0, 2, 0, 4, 0), 0ul);
	map[0] = 0x3;
	KEXPECT_EQ(t, iommu_area_alloc(map, 8, 0, 2, 0, 4, 0), 2ul);
	/* Run 3-4 would cross the boundary at 4. */
	map[0] = 0x7;
	KEXPECT_EQ(t, iommu_area_alloc(map, 8, 0, 2, 0, 4, 0), 4ul);
	KEXPECT_EQ(t, map[0], 0x37ul);
	/* The last bit is never handed out: 6-7 is refused. */
	map[0] = 0x3f;
	KEXPECT_EQ(t, iommu_area_alloc(map, 8, 0, 2, 0, 4, 0), ~0ul);
	KEXPECT_EQ(t, map[0], 0x3ful);
	/* Alignment mask and a shifted boundary. */
	map[0] = 0x1;
	KEXPECT_EQ(t, iommu_area_alloc(map, 16, 0, 2, 0, 8, 1), 2ul);
	map[0] = 0;
	KEXPECT_EQ(t, iommu_area_alloc(map, 16, 0, 3, 2, 4, 0), 2ul); /* 0..2 + shift 2 crosses 4 */
}

static void collect_syscall_snapshot(struct ktest *t)
{
	static unsigned long stack[THREAD_SIZE / sizeof(unsigned long)] __aligned(16);
	static struct task_struct task;
	task = {};
	task.stack = stack;
	refcount_set(&task.stack_refcount, 1);
	task.state = 1;
	struct pt_regs *regs = task_pt_regs(&task);
	*regs = {};
	regs->cs = __USER_CS;
	regs->sp = 0x7ffff000;
	regs->ip = 0x401000;
	regs->orig_ax = 1;
	regs->di = 10; regs->si = 11; regs->dx = 12; regs->r10 = 13; regs->r8 = 14; regs->r9 = 15;

	struct syscall_info info;
	KASSERT_EQ(t, collect_syscall(&task, &info), 0);
	KEXPECT_EQ(t, info.data.nr, 1);
	KEXPECT_EQ(t, info.sp, 0x7ffff000ull);
	KEXPECT_EQ(t, info.data.instruction_pointer, 0x401000ull);
	KEXPECT_EQ(t, info.data.args[0], 10ull);
	KEXPECT_EQ(t, info.data.args[3], 13ull);
	KEXPECT_EQ(t, info.data.args[5], 15ull);

	regs->cs = __USER32_CS;
	regs->bx = 20; regs->cx = 21; regs->bp = 25;
	KASSERT_EQ(t, task_current_syscall(&task, &info), 0);
	KEXPECT_EQ(t, info.data.args[0], 20ull);
	KEXPECT_EQ(t, info.data.args[5], 25ull);

	/* Not in a system call: nr -1 and no arguments. */
	regs->orig_ax = (unsigned long)-1;
	KASSERT_EQ(t, collect_syscall(&task, &info), 0);
	KEXPECT_EQ(t, info.data.nr, -1);
	KEXPECT_EQ(t, info.data.args[0], 0ull);

	/* Running tasks cannot be sampled; exiting ones report no call. */
	task.state = 0;
	KEXPECT_EQ(t, task_current_syscall(&task, &info), -EAGAIN);
	/* The exit path has dropped the last stack reference. */
	refcount_set(&task.stack_refcount, 0);
	KASSERT_EQ(t, collect_syscall(&task, &info), 0);
	KEXPECT_EQ(t, info.data.nr, -1);
	KEXPECT_EQ(t, info.sp, 0ull);
}

static void kaslr_entropy(struct ktest *t)
{
	unsigned long a = kaslr_get_random_long("Test");
	unsigned long b = kaslr_get_random_long("Test");
	KEXPECT_NE(t, a, b);
	unsigned long v;
	KEXPECT_EQ(t, arch_get_random_long(&v), boot_cpu_has(X86_FEATURE_RDRAND));
}

/* Marked for injection; without a symbol table its entry cannot be resolved and is skipped. */
extern "C" noinline int ei_test_target(int x)
{
	return x + 1;
}
ALLOW_ERROR_INJECTION(ei_test_target, ERRNO);

static void error_inject_list(struct ktest *t)
{
	KEXPECT_EQ(t, get_injectable_error_type(0x1000), EI_ETYPE_NONE);
	KEXPECT_FALSE(t, within_error_injection_list(0x1000));
	KEXPECT_STREQ(t, error_type_string(EI_ETYPE_ERRNO), "ERRNO");
	KEXPECT_STREQ(t, error_type_string(EI_ETYPE_ERRNO_NULL), "ERRNO_NULL");
	KEXPECT_STREQ(t, error_type_string(9), "(unknown)");
	struct pt_regs r = {};
	override_function_with_return(&r);
	KEXPECT_EQ(t, r.ip, (unsigned long)&just_return_func);
	KEXPECT_EQ(t, *(const u8 *)&just_return_func, 0xc3);
	KEXPECT_EQ(t, ei_test_target(1), 2);
}

KTEST_SUITE(x86lib_misc, KTEST_CASE(error_inject_list), KTEST_CASE(iommu_area_alloc_boundaries), KTEST_CASE(collect_syscall_snapshot),
	    KTEST_CASE(kaslr_entropy));
