/* Shared fixtures of the BPF suites: building programs from instruction tables and a seccomp-style data record. */
#pragma once
#include <quarn/ktest.h>
#include <quarn/bpf.h>
#include <quarn/filter.h>
#include <quarn/string.h>
#include <uapi/quarn/errno.h>

/* The record that seccomp filters read: 64 bytes. */
struct bpf_test_data {
	s32 nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct bpf_test_data) == 64, "seccomp-style data record is 64 bytes");

/* A program object holding a copy of insns, not yet compiled; type 1 unless told otherwise. */
static inline struct bpf_prog *bpf_test_prog(const struct bpf_insn *insns, u32 len, u32 stack_depth)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(len), 0);
	if (!fp)
		return nullptr;
	memcpy(fp->insnsi, insns, len * sizeof(*insns));
	fp->len = len;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	fp->aux->stack_depth = stack_depth;
	return fp;
}

/* Compile insns; null (and *err set) when the program is refused. */
static inline struct bpf_prog *bpf_test_jit(const struct bpf_insn *insns, u32 len, u32 stack_depth,
					    int *err)
{
	struct bpf_prog *fp = bpf_test_prog(insns, len, stack_depth);
	if (!fp) {
		*err = -ENOMEM;
		return nullptr;
	}
	fp = bpf_prog_select_runtime(fp, err);
	if (*err) {
		__bpf_prog_free(fp);
		return nullptr;
	}
	return fp;
}
