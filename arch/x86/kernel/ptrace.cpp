/*
 * x86 register access for tracers: the user area of PEEKUSR/POKEUSR, the general and FPU
 * register images, the register sets of GETREGSET/SETREGSET, and the debug-register words.
 * Every accessor runs on a tracee frozen by the ptrace core, so its saved registers and thread
 * fields do not change underneath.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/uaccess.h>
#include <quarn/ptrace.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <uapi/quarn/prctl.h>
#include "traps_hooks.h"
#include <quarn/hw_breakpoint.h>
#include <asm/ldt.h>
#include <asm/io_bitmap.h>
#include <asm/desc.h>
#include <quarn/regset.h>
#include <quarn/elf.h>
#include <quarn/compat_ptrace.h>
#include <asm/insn-eval.h>

#define FLAG_MASK_32 0x54dd5UL /* CF PF AF ZF SF TF DF OF NT RF AC: what a tracer may change */
#define FSGS_BASE_MAX 0x7FFFFFFFEFFFUL
#define USER_REGS_SIZE sizeof(struct user_regs_struct)

#define UOFF(field) offsetof(struct user_regs_struct, field)

static_assert(offsetof(struct user_regs_struct, ss) == offsetof(struct pt_regs, ss) &&
	      offsetof(struct user_regs_struct, orig_ax) == offsetof(struct pt_regs, orig_ax),
	      "the register image starts with pt_regs");

/* --- single registers ------------------------------------------------------------------------ */

static unsigned long get_flags(struct task_struct *task)
{
	unsigned long retval = task_pt_regs(task)->flags;

	/* A trap flag the kernel set for stepping is not the program's. */
	if (test_tsk_thread_flag(task, TFLAG_FORCED_TF))
		retval &= ~X86_EFLAGS_TF;
	return retval;
}

static int set_flags(struct task_struct *task, unsigned long value)
{
	struct pt_regs *regs = task_pt_regs(task);

	if (value & X86_EFLAGS_TF)
		clear_tsk_thread_flag(task, TFLAG_FORCED_TF);
	else if (test_tsk_thread_flag(task, TFLAG_FORCED_TF))
		value |= X86_EFLAGS_TF;
	regs->flags = (regs->flags & ~FLAG_MASK_32) | (value & FLAG_MASK_32);
	return 0;
}

static unsigned short read_live_seg(unsigned long offset)
{
	unsigned short sel = 0;

	switch (offset) {
	case UOFF(fs):
		asm volatile("movw %%fs, %0" : "=r"(sel));
		break;
	case UOFF(gs):
		asm volatile("movw %%gs, %0" : "=r"(sel));
		break;
	case UOFF(ds):
		asm volatile("movw %%ds, %0" : "=r"(sel));
		break;
	case UOFF(es):
		asm volatile("movw %%es, %0" : "=r"(sel));
		break;
	}
	return sel;
}

static unsigned long get_segment_reg(struct task_struct *task, unsigned long offset)
{
	if (task == current)
		return read_live_seg(offset);
	switch (offset) {
	case UOFF(fs):
		return task->thread.fsindex;
	case UOFF(gs):
		return task->thread.gsindex;
	case UOFF(ds):
		return task->thread.ds;
	case UOFF(es):
		return task->thread.es;
	}
	return 0;
}

/*
 * Selectors: a non-null one must ask for privilege level 3. One that points at no usable
 * descriptor is still stored: the loads at the next switch are fault-tolerant and fall back
 * to the null selector.
 */
static int set_segment_reg(struct task_struct *task, unsigned long offset, u16 value)
{
	if (value && (value & 3) != 3)
		return -EIO;

	switch (offset) {
	case UOFF(fs):
		task->thread.fsindex = value;
		break;
	case UOFF(gs):
		task->thread.gsindex = value;
		break;
	case UOFF(ds):
		task->thread.ds = value;
		break;
	case UOFF(es):
		task->thread.es = value;
		break;
	case UOFF(cs):
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->cs = value;
		break;
	case UOFF(ss):
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->ss = value;
		break;
	}
	return 0;
}

unsigned long getreg(struct task_struct *task, unsigned long offset)
{
	switch (offset) {
	case UOFF(cs):
		return task_pt_regs(task)->cs & 0xffff;
	case UOFF(ss):
		return task_pt_regs(task)->ss & 0xffff;
	case UOFF(ds):
	case UOFF(es):
	case UOFF(fs):
	case UOFF(gs):
		return get_segment_reg(task, offset) & 0xffff;
	case UOFF(flags):
		return get_flags(task);
	case UOFF(fs_base):
		return task->thread.fsbase;
	case UOFF(gs_base):
		return task->thread.gsbase;
	}
	return *(unsigned long *)((char *)task_pt_regs(task) + offset);
}

int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
	switch (offset) {
	case UOFF(cs):
	case UOFF(ds):
	case UOFF(es):
	case UOFF(fs):
	case UOFF(gs):
	case UOFF(ss):
		return set_segment_reg(child, offset, (u16)value);
	case UOFF(flags):
		return set_flags(child, value);
	case UOFF(fs_base):
		if (value > FSGS_BASE_MAX)
			return -EIO;
		if (child->thread.fsbase != value)
			return (int)do_arch_prctl_64(child, ARCH_SET_FS, value);
		return 0;
	case UOFF(gs_base):
		if (value > FSGS_BASE_MAX)
			return -EIO;
		if (child->thread.gsbase != value)
			return (int)do_arch_prctl_64(child, ARCH_SET_GS, value);
		return 0;
	case UOFF(ip):
		/*
		 * Stored as given: the return to user mode takes SYSRET only for a canonical
		 * address and otherwise leaves through IRET, whose fault becomes SIGSEGV.
		 */
		break;
	}
	*(unsigned long *)((char *)task_pt_regs(child) + offset) = value;
	return 0;
}

/* --- debug registers ---------------------------------------------------------------------------- */

/*
 * The address registers are breakpoint events of the tracee: DR0-DR3 read back their
 * addresses, DR6 is the tracee's view of the status register, DR7 the value the tracer wrote.
 */
unsigned long ptrace_get_debugreg(struct task_struct *tsk, int n)
{
	struct thread_struct *thread = &tsk->thread;

	if (n < 4) {
		struct perf_event *bp = thread->ptrace_bps[n];
		return bp ? bp->attr.bp_addr : 0;
	}
	if (n == 6)
		return thread->debugreg6;
	if (n == 7)
		return thread->ptrace_dr7;
	return 0;
}

/* A hit of slot i shows as bit i of the tracee's DR6. */
static void ptrace_triggered(struct perf_event *bp, void *data, struct pt_regs *regs)
{
	(void)data;
	(void)regs;
	struct thread_struct *thread = &current->thread;
	for (int i = 0; i < 4; i++) {
		if (thread->ptrace_bps[i] == bp) {
			thread->debugreg6 |= 1UL << i;
			break;
		}
	}
}

static struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, int len, int type,
						     unsigned long addr, bool disabled)
{
	struct perf_event_attr attr;
	int gen_len, gen_type;

	hw_breakpoint_init(&attr);
	attr.bp_addr = addr;
	int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
	if (err)
		return ERR_PTR<struct perf_event>(err);
	attr.bp_len = (u64)gen_len;
	attr.bp_type = (u32)gen_type;
	attr.disabled = disabled;
	attr.exclude_kernel = 1;
	return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

static int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, bool disabled)
{
	struct perf_event_attr attr = bp->attr;
	int gen_len, gen_type;

	int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
	if (err)
		return err;
	attr.bp_len = (u64)gen_len;
	attr.bp_type = (u32)gen_type;
	attr.disabled = disabled;
	return modify_user_hw_breakpoint(bp, &attr);
}

static int ptrace_set_breakpoint_addr(struct task_struct *tsk, int nr, unsigned long addr)
{
	struct thread_struct *t = &tsk->thread;
	struct perf_event *bp = t->ptrace_bps[nr];

	if (!bp) {
		/* A disabled one-byte write breakpoint until DR7 says otherwise. */
		bp = ptrace_register_breakpoint(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr, true);
		if (IS_ERR(bp))
			return (int)PTR_ERR(bp);
		t->ptrace_bps[nr] = bp;
		return 0;
	}
	struct perf_event_attr attr = bp->attr;
	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

/* The DR7 image of the existing events. */
static unsigned long ptrace_get_dr7(struct perf_event *bp[])
{
	unsigned long dr7 = 0;
	for (int i = 0; i < 4; i++) {
		if (bp[i] && !bp[i]->attr.disabled) {
			struct arch_hw_breakpoint *info = counter_arch_bp(bp[i]);
			dr7 |= encode_dr7(i, info->len, info->type);
		}
	}
	return dr7;
}

static int ptrace_fill_bp_fields(unsigned long data, int i, unsigned int *len, unsigned int *type)
{
	return decode_dr7(data, i, len, type);
}

static int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
	struct thread_struct *thread = &tsk->thread;
	unsigned long old_dr7 = ptrace_get_dr7(thread->ptrace_bps);
	bool second_pass = false;
	int ret = 0;

	data &= ~0xfc00UL; /* reserved bits 10-15 */
restore:
	for (int i = 0; i < 4; i++) {
		unsigned int len, type;
		bool disabled = !ptrace_fill_bp_fields(data, i, &len, &type);
		struct perf_event *bp = thread->ptrace_bps[i];
		int err;

		if (!bp) {
			if (disabled)
				continue;
			bp = ptrace_register_breakpoint(tsk, (int)len, (int)type, 0, disabled);
			if (IS_ERR(bp)) {
				err = (int)PTR_ERR(bp);
				ret = ret ? ret : err;
				break;
			}
			thread->ptrace_bps[i] = bp;
			continue;
		}
		err = ptrace_modify_breakpoint(bp, (int)len, (int)type, disabled);
		if (err) {
			ret = ret ? ret : err;
			break;
		}
	}
	/* Put the previous configuration back after a refused write. */
	if (ret && !second_pass) {
		second_pass = true;
		data = old_dr7;
		goto restore;
	}
	return ret;
}

int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val)
{
	struct thread_struct *thread = &tsk->thread;
	int rc = -EIO;

	if (n < 4) {
		rc = ptrace_set_breakpoint_addr(tsk, n, val);
	} else if (n == 6) {
		thread->debugreg6 = val;
		rc = 0;
	} else if (n == 7) {
		rc = ptrace_write_dr7(tsk, val);
		if (!rc)
			thread->ptrace_dr7 = val;
	}
	return rc;
}

/* --- register sets ------------------------------------------------------------------------------- */

/* Words of a set between its register accessor and a kernel or user buffer. */
template <typename Word, typename Get>
static int regs_copyout(unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf, Get get)
{
	for (; count >= sizeof(Word); pos += sizeof(Word), count -= sizeof(Word)) {
		Word v;
		int err = get(pos, &v);
		if (err)
			return err;
		if (kbuf) {
			memcpy(kbuf, &v, sizeof(v));
			kbuf = (char *)kbuf + sizeof(v);
		} else {
			if (copy_to_user(ubuf, &v, sizeof(v)))
				return -EFAULT;
			ubuf = user_ptr<void>(ubuf.addr() + sizeof(v));
		}
	}
	return 0;
}

template <typename Word, typename Put>
static int regs_copyin(unsigned int pos, unsigned int count, const void *kbuf,
		       user_ptr<const void> ubuf, Put put)
{
	int ret = 0;

	for (; !ret && count >= sizeof(Word); pos += sizeof(Word), count -= sizeof(Word)) {
		Word v;
		if (kbuf) {
			memcpy(&v, kbuf, sizeof(v));
			kbuf = (const char *)kbuf + sizeof(v);
		} else {
			if (copy_from_user(&v, ubuf, sizeof(v)))
				return -EFAULT;
			ubuf = user_ptr<const void>(ubuf.addr() + sizeof(v));
		}
		ret = put(pos, v);
	}
	return ret;
}

static int genregs_get(struct task_struct *target, const struct user_regset *regset,
		       unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	(void)regset;
	return regs_copyout<unsigned long>(pos, count, kbuf, ubuf, [target](unsigned int off, unsigned long *v) {
		*v = getreg(target, off);
		return 0;
	});
}

static int genregs_set(struct task_struct *target, const struct user_regset *regset,
		       unsigned int pos, unsigned int count, const void *kbuf,
		       user_ptr<const void> ubuf)
{
	(void)regset;
	return regs_copyin<unsigned long>(pos, count, kbuf, ubuf, [target](unsigned int off, unsigned long v) {
		return putreg(target, off, v);
	});
}

static int genregs32_get(struct task_struct *target, const struct user_regset *regset,
			 unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	(void)regset;
	return regs_copyout<u32>(pos, count, kbuf, ubuf, [target](unsigned int off, u32 *v) {
		return getreg32(target, off, v);
	});
}

static int genregs32_set(struct task_struct *target, const struct user_regset *regset,
			 unsigned int pos, unsigned int count, const void *kbuf,
			 user_ptr<const void> ubuf)
{
	(void)regset;
	return regs_copyin<u32>(pos, count, kbuf, ubuf, [target](unsigned int off, u32 v) {
		return putreg32(target, off, v);
	});
}

/* The I/O bitmap set: present only while the thread has a bitmap. */
static int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
	return (int)(target->thread.io_bitmap_max / regset->size);
}

static int ioperm_regset_get(struct task_struct *target, const struct user_regset *regset,
			     unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	(void)regset;
	if (!kbuf)
		return ioperm_get(target, pos, count, ubuf);
	const unsigned char *bitmap = (const unsigned char *)target->thread.io_bitmap_ptr;
	if (!bitmap)
		return -ENXIO;
	if (pos >= IO_BITMAP_BYTES)
		return 0;
	memcpy(kbuf, bitmap + pos, min(count, (unsigned int)IO_BITMAP_BYTES - pos));
	return 0;
}

enum { REGSET_GENERAL, REGSET_FP, REGSET_XFP, REGSET_XSTATE, REGSET_TLS, REGSET_IOPERM };

/* The extended-state sets get their element count at start-up, from the processor. */
static struct user_regset x86_64_regsets[] = {
	[REGSET_GENERAL] = { genregs_get, genregs_set, nullptr, nullptr, nullptr,
			     USER_REGS_SIZE / 8, 8, 8, 0, NT_PRSTATUS },
	[REGSET_FP] = { xfpregs_get, xfpregs_set, regset_xregset_fpregs_active, nullptr, nullptr,
			512 / 8, 8, 8, 0, NT_PRFPREG },
	[REGSET_XFP] = {},
	[REGSET_XSTATE] = { xstateregs_get, xstateregs_set, regset_fpregs_active, nullptr, nullptr,
			    0, 8, 8, 0, NT_X86_XSTATE },
	[REGSET_TLS] = {},
	[REGSET_IOPERM] = { ioperm_regset_get, nullptr, ioperm_active, nullptr, nullptr,
			    IO_BITMAP_BYTES / 8, 8, 8, 0, NT_386_IOPERM },
};

static struct user_regset x86_32_regsets[] = {
	[REGSET_GENERAL] = { genregs32_get, genregs32_set, nullptr, nullptr, nullptr,
			     sizeof(struct user_regs_struct32) / 4, 4, 4, 0, NT_PRSTATUS },
	[REGSET_FP] = { fpregs_get, fpregs_set, regset_fpregs_active, nullptr, nullptr,
			108 / 4, 4, 4, 0, NT_PRFPREG },
	[REGSET_XFP] = { xfpregs_get, xfpregs_set, regset_xregset_fpregs_active, nullptr, nullptr,
			 512 / 4, 4, 4, 0, NT_PRXFPREG },
	[REGSET_XSTATE] = { xstateregs_get, xstateregs_set, regset_fpregs_active, nullptr, nullptr,
			    0, 8, 8, 0, NT_X86_XSTATE },
	[REGSET_TLS] = { regset_tls_get, regset_tls_set, regset_tls_active, nullptr, nullptr,
			 GDT_ENTRY_TLS_ENTRIES, sizeof(struct user_desc), sizeof(struct user_desc),
			 GDT_ENTRY_TLS_MIN, NT_386_TLS },
	[REGSET_IOPERM] = { ioperm_regset_get, nullptr, ioperm_active, nullptr, nullptr,
			    IO_BITMAP_BYTES / 4, 4, 4, 0, NT_386_IOPERM },
};

const struct user_regset_view user_x86_64_view = {
	"x86_64", x86_64_regsets, ARRAY_SIZE(x86_64_regsets), 0, EM_X86_64, 0,
};

const struct user_regset_view user_x86_32_view = {
	"i386", x86_32_regsets, ARRAY_SIZE(x86_32_regsets), 0, EM_386, 0,
};

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	x86_64_regsets[REGSET_XSTATE].n = size / sizeof(u64);
	x86_32_regsets[REGSET_XSTATE].n = size / sizeof(u64);
	xstate_fx_sw_bytes[0] = xstate_mask;
}

const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	if (user_64bit_mode(task_pt_regs(task)))
		return &user_x86_64_view;
	return &user_x86_32_view;
}

/* The set of a view with a note type, or null. Sets whose count is 0 do not exist here. */
static const struct user_regset *find_regset(const struct user_regset_view *view, unsigned int type)
{
	for (unsigned int i = 0; i < view->n; i++) {
		const struct user_regset *rs = &view->regsets[i];
		if (rs->core_note_type == type && rs->n)
			return rs;
	}
	return nullptr;
}

/* Part of a set between the tracee and a user buffer of the tracer. */
static int copy_regset_user(struct task_struct *target, const struct user_regset *regset, bool set,
			    unsigned int pos, unsigned int count, user_ptr<void> buf)
{
	if (set ? !regset->set : !regset->get)
		return -EOPNOTSUPP;
	if (!access_ok(buf, count))
		return -EFAULT;
	if (set)
		return regset->set(target, regset, pos, count, nullptr, user_ptr<const void>(buf.addr()));
	return regset->get(target, regset, pos, count, nullptr, buf);
}

int ptrace_regset(struct task_struct *task, int req, unsigned int type, user_ptr<void> base,
		  unsigned long *len)
{
	const struct user_regset *rs = find_regset(task_user_regset_view(current), type);

	if (!rs || *len % rs->size != 0)
		return -EINVAL;
	if (*len > (unsigned long)rs->n * rs->size)
		*len = (unsigned long)rs->n * rs->size;
	return copy_regset_user(task, rs, req == PTRACE_SETREGSET, 0, (unsigned int)*len, base);
}

int ptrace_copy_regs(struct task_struct *child, unsigned int type, bool set, unsigned int size,
		     user_ptr<void> buf)
{
	const struct user_regset *rs = find_regset(task_user_regset_view(current), type);
	if (!rs)
		return -EIO;
	return copy_regset_user(child, rs, set, 0, size, buf);
}

/* --- named registers ----------------------------------------------------------------------------- */

struct pt_regs_offset {
	const char *name;
	int offset;
};

#define REG_OFFSET_NAME(r) { #r, (int)offsetof(struct pt_regs, r) }

static const struct pt_regs_offset regoffset_table[] = {
	REG_OFFSET_NAME(r15), REG_OFFSET_NAME(r14), REG_OFFSET_NAME(r13), REG_OFFSET_NAME(r12),
	REG_OFFSET_NAME(r11), REG_OFFSET_NAME(r10), REG_OFFSET_NAME(r9),  REG_OFFSET_NAME(r8),
	REG_OFFSET_NAME(bx),  REG_OFFSET_NAME(cx),  REG_OFFSET_NAME(dx),  REG_OFFSET_NAME(si),
	REG_OFFSET_NAME(di),  REG_OFFSET_NAME(bp),  REG_OFFSET_NAME(ax),  REG_OFFSET_NAME(orig_ax),
	REG_OFFSET_NAME(ip),  REG_OFFSET_NAME(cs),  REG_OFFSET_NAME(flags), REG_OFFSET_NAME(sp),
	REG_OFFSET_NAME(ss),  { nullptr, 0 },
};

int regs_query_register_offset(const char *name)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if (!strcmp(roff->name, name))
			return roff->offset;
	return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if ((unsigned int)roff->offset == offset)
			return roff->name;
	return nullptr;
}

/* The saved user code selector and data selector of a task, for the legacy FPU image. */
unsigned long task_user_cs(struct task_struct *tsk)
{
	/* A task record without a kernel stack has no saved user frame. */
	if (!tsk->stack)
		return 0;
	return task_pt_regs(tsk)->cs;
}

unsigned long task_saved_ds(struct task_struct *tsk)
{
	return tsk->thread.ds;
}

/* --- the x86 requests ------------------------------------------------------------------------------- */

void ptrace_disable(struct task_struct *child)
{
	user_disable_single_step(child);
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	user_ptr<unsigned long> datap(data);

	switch (request) {
	case PTRACE_PEEKUSR: {
		unsigned long tmp = 0;
		if ((addr & (sizeof(data) - 1)) || addr >= PTRACE_USER_SIZE)
			return -EIO;
		if (addr < USER_REGS_SIZE)
			tmp = getreg(child, addr);
		else if (addr >= PTRACE_USER_DEBUGREG && addr <= PTRACE_USER_DEBUGREG + 7 * 8)
			tmp = ptrace_get_debugreg(child, (int)((addr - PTRACE_USER_DEBUGREG) / 8));
		return put_user(tmp, datap);
	}
	case PTRACE_POKEUSR:
		if ((addr & (sizeof(data) - 1)) || addr >= PTRACE_USER_SIZE)
			return -EIO;
		if (addr < USER_REGS_SIZE)
			return putreg(child, addr, data);
		if (addr >= PTRACE_USER_DEBUGREG && addr <= PTRACE_USER_DEBUGREG + 7 * 8)
			return ptrace_set_debugreg(child, (int)((addr - PTRACE_USER_DEBUGREG) / 8), data);
		return -EIO;
	case PTRACE_GETREGS:
		return ptrace_copy_regs(child, NT_PRSTATUS, false, USER_REGS_SIZE, user_ptr<void>(data));
	case PTRACE_SETREGS:
		return ptrace_copy_regs(child, NT_PRSTATUS, true, USER_REGS_SIZE, user_ptr<void>(data));
	case PTRACE_GETFPREGS:
		return ptrace_copy_regs(child, NT_PRFPREG, false, 512, user_ptr<void>(data));
	case PTRACE_SETFPREGS:
		return ptrace_copy_regs(child, NT_PRFPREG, true, 512, user_ptr<void>(data));
	case PTRACE_GETFPXREGS:
	case PTRACE_SETFPXREGS:
		return -EIO; /* 32-bit tracers only */
	case PTRACE_GET_THREAD_AREA:
		if ((int)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, user_ptr<struct user_desc>(data));
	case PTRACE_SET_THREAD_AREA:
		if ((int)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, user_ptr<struct user_desc>(data), 0);
	case PTRACE_ARCH_PRCTL:
		return do_arch_prctl_64(child, (int)data, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

/* A stepped task finished a system call: report the step. */
void user_single_step_report(struct pt_regs *regs)
{
	send_sigtrap(regs, 0, TRAP_BRKPT);
}
