/*
 * BPF program objects and what runs them: allocation, growth and in-place patching of the
 * instruction array, program tags, arrays of programs, compiled images with their accounting,
 * constant blinding, runtime selection (always the compiler: there is no interpreter) and the
 * table of program symbols.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/bpf_insn.h>
#include <quarn/list.h>
#include <quarn/rbtree.h>
#include <quarn/workqueue.h>
#include <quarn/atomic.h>
#include <quarn/sched_clock.h>
#include <quarn/jump_label.h>
#include <quarn/percpu.h>
#include <quarn/rcupdate.h>
#include <quarn/init.h>
#include <quarn/uaccess.h>

struct bpf_prog;
struct sock_fprog_kern;

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC = 0, /* converted classic filters */
	BPF_PROG_TYPE_SOCKET_FILTER = 1,
};

constexpr int BPF_TAG_SIZE = 8;
constexpr int BPF_OBJ_NAME_LEN = 16;
constexpr int KSYM_NAME_LEN = 128;

/* Per-CPU run statistics of a program. */
struct bpf_prog_stats {
	u64 cnt;
	u64 nsecs;
	unsigned int seq;
};

/* One line record of BTF line information. */
struct bpf_line_info {
	u32 insn_off;
	u32 file_name_off;
	u32 line_off;
	u32 line_col;
};
static_assert(sizeof(struct bpf_line_info) == 16, "line record layout");

/* A node of the latched symbol tree: one rb_node in each of the two copies. */
struct latch_tree_node {
	struct rb_node node[2];
};

struct bpf_prog_aux {
	atomic_t refcnt;
	u32 used_map_cnt;
	u32 max_ctx_offset;
	u32 max_pkt_offset;
	u32 max_tp_access;
	u32 stack_depth;
	u32 id;
	u32 func_cnt;           /* number of subprograms, 0 for a single function */
	u32 func_idx;
	bool verifier_zext;     /* the verifier asked for explicit zero extension */
	bool offload_requested;
	struct bpf_prog **func; /* subprograms */
	void *jit_data;         /* compiler state kept between a subprogram's two compilations */
	struct latch_tree_node ksym_tnode;
	struct list_head ksym_lnode;
	struct bpf_prog *prog;  /* back pointer; follows the header when it moves */
	u64 load_time;
	char name[BPF_OBJ_NAME_LEN];
	struct bpf_line_info *linfo;
	void **jited_linfo;     /* image address of each line record, when compiled */
	u32 nr_linfo;
	u32 linfo_idx;          /* first line record of this subprogram */
	struct bpf_prog_stats *stats; /* per CPU */
	union {
		struct work_struct work;
		struct rcu_head rcu;
	};
};

struct bpf_prog {
	u16 pages;
	u16 jited : 1;
	u16 jit_requested : 1;
	u16 cb_access : 1;
	u16 dst_needed : 1;
	u16 blinded : 1;
	u16 is_func : 1;
	u16 kprobe_override : 1;
	u16 has_callchain_buf : 1;
	u16 enforce_expected_attach_type : 1;
	enum bpf_prog_type type;
	u32 expected_attach_type;
	u32 len;
	u32 jited_len;
	u8 tag[BPF_TAG_SIZE];
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	union {
		struct bpf_insn insnsi[0];
		struct sock_filter insns[0];
	};
};

static inline unsigned int bpf_prog_size(unsigned int proglen)
{
	return sizeof(struct bpf_prog) + proglen * sizeof(struct bpf_insn);
}

/* Program objects (kernel/bpf/core.cpp). */
[[nodiscard]] struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra);
[[nodiscard]] struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra);
[[nodiscard]] struct bpf_prog *bpf_prog_realloc(struct bpf_prog *old, unsigned int size, gfp_t gfp_extra);
void __bpf_prog_free(struct bpf_prog *prog);
void bpf_prog_free(struct bpf_prog *prog);
[[nodiscard]] int bpf_prog_calc_tag(struct bpf_prog *prog);
[[nodiscard]] struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off,
						     const struct bpf_insn *patch, u32 len);
[[nodiscard]] int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt);
[[nodiscard]] int bpf_adj_branches(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new,
				   bool probe_pass);
[[nodiscard]] int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog);
void bpf_prog_free_jited_linfo(struct bpf_prog *prog);
void bpf_prog_free_unused_jited_linfo(struct bpf_prog *prog);
void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off);
void bpf_prog_free_linfo(struct bpf_prog *prog);

/* Arrays of programs: run in order under the RCU read lock, ended by an item without program. */
struct bpf_prog_array_item {
	struct bpf_prog *prog;
	void *cgroup_storage[2];
};
struct bpf_prog_array {
	struct rcu_head rcu;
	struct bpf_prog_array_item items[0];
};

extern struct bpf_prog dummy_bpf_prog;
/* The shared array without programs (one terminator item); never freed. */
struct bpf_prog_array_empty {
	struct bpf_prog_array hdr;
	struct bpf_prog_array_item null_prog;
};
extern struct bpf_prog_array_empty empty_prog_array;

[[nodiscard]] struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(struct bpf_prog_array *array);
int bpf_prog_array_length(struct bpf_prog_array *array);
bool bpf_prog_array_is_empty(struct bpf_prog_array *array);
void bpf_prog_array_delete_safe(struct bpf_prog_array *array, struct bpf_prog *old_prog);
[[nodiscard]] int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
				      struct bpf_prog *include_prog, struct bpf_prog_array **new_array);
[[nodiscard]] int bpf_prog_array_copy_to_user(struct bpf_prog_array *array, user_ptr<u32> prog_ids,
					      u32 cnt);
[[nodiscard]] int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids,
					   u32 request_cnt, u32 *prog_cnt);

/* Running a program: the caller holds the RCU read lock that keeps it alive. */
extern struct static_key_false bpf_stats_enabled_key;
static inline u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	if (static_branch_unlikely(&bpf_stats_enabled_key) && prog->aux->stats) {
		u64 start = sched_clock();
		u32 ret = prog->bpf_func(ctx, prog->insnsi);
		struct bpf_prog_stats *st = this_cpu_ptr(prog->aux->stats);
		st->seq++;
		st->cnt++;
		st->nsecs += sched_clock() - start;
		st->seq++;
		return ret;
	}
	return prog->bpf_func(ctx, prog->insnsi);
}
#define BPF_PROG_RUN(prog, ctx) bpf_prog_run(prog, ctx)

/* Run every program of an array; 1 when each returned a value with bit 0 set. */
u32 bpf_prog_array_run(const struct bpf_prog_array *array, const void *ctx);

/* Compiled images (kernel/bpf/jit_core.cpp). */
struct bpf_binary_header {
	u32 pages;
	u8 image[] __aligned(4);
};
typedef void (*bpf_jit_fill_hole_t)(void *area, unsigned int size);

extern int bpf_jit_enable;
extern int bpf_jit_harden;
extern int bpf_jit_kallsyms;
extern long bpf_jit_limit;
extern long bpf_jit_limit_max;
extern atomic64_t bpf_jit_current;

[[nodiscard]] struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr,
							     unsigned int alignment,
							     bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(struct bpf_binary_header *hdr);
void bpf_jit_free(struct bpf_prog *prog);
void *bpf_jit_alloc_exec(unsigned long size);
void bpf_jit_free_exec(void *addr);
u64 bpf_jit_alloc_exec_limit(void);
/* Make a finished image read-only and executable. */
void bpf_jit_binary_lock_ro(struct bpf_binary_header *hdr);
static inline struct bpf_binary_header *bpf_jit_binary_hdr(const struct bpf_prog *fp)
{
	return (struct bpf_binary_header *)((unsigned long)fp->bpf_func & ~(4096UL - 1));
}

[[nodiscard]] int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn,
					bool extra_pass, u64 *func_addr, bool *func_addr_fixed);
[[nodiscard]] struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog);
int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *aux,
		       struct bpf_insn *to_buff, bool emit_zext);
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other);
bool bpf_jit_blinding_enabled(struct bpf_prog *prog);
/* Whether the loading caller holds the administrator capability. */
bool bpf_capable_admin(void);

[[nodiscard]] struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
/* The architecture's compiler (arch/x86/net/bpf_jit_comp.cpp). */
[[nodiscard]] struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog);
void bpf_jit_compile(struct bpf_prog *prog);
void emit_mov_imm32(u8 **pprog, bool sign_propagate, u32 dst_reg, u32 imm32);
void emit_mov_reg(u8 **pprog, bool is64, u32 dst_reg, u32 src_reg);
/* Fill an image area with trap instructions. */
void jit_fill_hole(void *area, unsigned int size);
bool bpf_jit_needs_zext(void);

/* Helper-call base: call instructions hold helper addresses relative to it. */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
unsigned int __bpf_prog_ret0_warn(const void *ctx, const struct bpf_insn *insn);
unsigned int __bpf_prog_ret1(const void *ctx, const struct bpf_insn *insn);

/* Program symbols. */
void bpf_get_prog_name(const struct bpf_prog *prog, char *sym);
void bpf_prog_kallsyms_add(struct bpf_prog *fp);
void bpf_prog_kallsyms_del(struct bpf_prog *fp);
void bpf_prog_kallsyms_del_all(struct bpf_prog *fp);
struct bpf_prog *bpf_prog_kallsyms_find(unsigned long addr);
const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off,
				 char *sym);
bool is_bpf_text_address(unsigned long addr);
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym);
int __init bpf_jit_charge_init(void);
