/*
 * Turning programs into running code: runtime selection (always the compiler; a program that
 * cannot be compiled is refused), executable image memory with its global page accounting and
 * random placement, constant blinding, call targets, and the table of program symbols.
 *
 * Lock order: bpf_lock (symbol-table writers, bottom halves off) is a leaf.
 */
#include <quarn/bpf.h>
#include <quarn/capability.h>
#include <quarn/filter.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/spinlock.h>
#include <quarn/bottom_half.h>
#include <quarn/rculist.h>
#include <quarn/seqlock.h>
#include <quarn/bootsteps.h>
#include <asm/set_memory.h>
#include <asm/tsc.h>
#include <asm/pgtable_64_types.h>
#include <uapi/quarn/errno.h>
#include <quarn/random.h>

/* ---- Settings ---- */

int bpf_jit_enable = 1; /* compilation cannot be switched off: there is no interpreter */
int bpf_jit_harden;
int bpf_jit_kallsyms;
long bpf_jit_limit;
long bpf_jit_limit_max;
atomic64_t bpf_jit_current;

/* Whether the loading caller holds the administrator capability. */
bool bpf_capable_admin(void)
{
	return capable(CAP_SYS_ADMIN);
}

/* ---- Small run-time helpers ---- */

u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
	return 0;
}

unsigned int __bpf_prog_ret0_warn(const void *, const struct bpf_insn *)
{
	WARN_ON_ONCE(1);
	return 0;
}

/* The classic-filter compiler hook: nothing on this platform. */
void bpf_jit_compile(struct bpf_prog *)
{
}

bool bpf_jit_needs_zext(void)
{
	return false;
}

/* Blinding values and image offsets: the pool's bytes with the time-stamp counter mixed in. */
static u32 bpf_random_u32(void)
{
	u64 r;
	get_random_bytes(&r, sizeof(r));
	r ^= get_cycles() * 0x9e3779b97f4a7c15ull;
	return (u32)(r >> 32) ^ (u32)r;
}

/* ---- Executable memory ---- */

u64 bpf_jit_alloc_exec_limit(void)
{
	return MODULES_END - MODULES_VADDR;
}

int __init bpf_jit_charge_init(void)
{
	bpf_jit_limit_max = (long)bpf_jit_alloc_exec_limit();
	bpf_jit_limit = (long)min_t(u64, round_up(bpf_jit_limit_max >> 2, PAGE_SIZE), (u64)S64_MAX);
	return 0;
}
pure_initcall(bpf_jit_charge_init);

static int bpf_jit_charge_modmem(u32 pages)
{
	if (atomic64_add_return(pages, &bpf_jit_current) > (bpf_jit_limit >> PAGE_SHIFT)) {
		if (!bpf_capable_admin()) {
			atomic64_add(-(s64)pages, &bpf_jit_current);
			return -EPERM;
		}
	}
	return 0;
}

static void bpf_jit_uncharge_modmem(u32 pages)
{
	atomic64_add(-(s64)pages, &bpf_jit_current);
}

/* Pages in the module area, mapped writable and not executable until the image is finished. */
void *bpf_jit_alloc_exec(unsigned long size)
{
	return __vmalloc_node_range(size, PAGE_SIZE, MODULES_VADDR, MODULES_END, GFP_KERNEL,
				    PAGE_KERNEL, VMAREA_FLUSH_RESET_PERMS, NUMA_NO_NODE,
				    __builtin_return_address(0));
}

/* Gives the pages back with their default permissions (writable, not executable). */
void bpf_jit_free_exec(void *addr)
{
	struct vm_struct *area = find_vm_area(addr);
	if (WARN_ON_ONCE(!area))
		return;
	int pages = (int)(get_vm_area_size(area) >> PAGE_SHIFT);
	set_memory_nx((unsigned long)addr, pages);
	set_memory_rw((unsigned long)addr, pages);
	vfree(addr);
}

struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr,
					       unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	u32 size = round_up(proglen + sizeof(struct bpf_binary_header) + 128, (u32)PAGE_SIZE);
	u32 pages = size / PAGE_SIZE;

	if (bpf_jit_charge_modmem(pages))
		return nullptr;
	auto *hdr = (struct bpf_binary_header *)bpf_jit_alloc_exec(size);
	if (!hdr) {
		bpf_jit_uncharge_modmem(pages);
		return nullptr;
	}

	/* Fill the whole area with trap instructions, then place the image at a random start. */
	bpf_fill_ill_insns(hdr, size);
	hdr->pages = pages;
	u32 hole = min_t(u32, size - (proglen + sizeof(*hdr)), PAGE_SIZE - sizeof(*hdr));
	u32 start = (bpf_random_u32() % hole) & ~(alignment - 1);
	*image_ptr = &hdr->image[start];
	return hdr;
}

void bpf_jit_binary_free(struct bpf_binary_header *hdr)
{
	u32 pages = hdr->pages;

	bpf_jit_free_exec(hdr);
	bpf_jit_uncharge_modmem(pages);
}

void bpf_jit_binary_lock_ro(struct bpf_binary_header *hdr)
{
	WARN_ON_ONCE(set_memory_ro((unsigned long)hdr, hdr->pages));
	WARN_ON_ONCE(set_memory_x((unsigned long)hdr, hdr->pages));
}

void bpf_jit_free(struct bpf_prog *fp)
{
	if (fp->jited) {
		struct bpf_binary_header *hdr = bpf_jit_binary_hdr(fp);
		bpf_jit_binary_free(hdr);
		WARN_ON_ONCE(!list_empty(&fp->aux->ksym_lnode) &&
			     fp->aux->ksym_lnode.prev != LIST_POISON2);
	}
	__bpf_prog_free(fp);
}

int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass,
			  u64 *func_addr, bool *func_addr_fixed)
{
	s16 off = insn->off;
	s32 imm = insn->imm;
	u8 *addr;

	*func_addr_fixed = insn->src_reg != BPF_CALL_SUBPROG;
	if (!*func_addr_fixed) {
		/* A subprogram: its address is known only in the extra pass. */
		if (!extra_pass)
			addr = nullptr;
		else if (prog->aux->func && off >= 0 && (u32)off < prog->aux->func_cnt)
			addr = (u8 *)prog->aux->func[off]->bpf_func;
		else
			return -EINVAL;
	} else {
		addr = (u8 *)__bpf_call_base + imm;
	}
	*func_addr = (unsigned long)addr;
	return 0;
}

/* ---- Constant blinding ---- */

bool bpf_jit_blinding_enabled(struct bpf_prog *prog)
{
	if (!prog->jit_requested || !bpf_jit_harden || prog->blinded)
		return false;
	if (bpf_jit_harden == 1 && bpf_capable_admin())
		return false;
	return true;
}

int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *aux,
		       struct bpf_insn *to_buff, bool emit_zext)
{
	struct bpf_insn *to = to_buff;
	u32 imm_rnd = bpf_random_u32();
	s16 off;

	/* Instructions that use AX already were made by rewriting and stay as they are. */
	if (from->dst_reg == BPF_REG_AX || from->src_reg == BPF_REG_AX)
		goto out;

	if (from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K)) {
		if (from->imm == 0) {
			*to++ = BPF_ALU64_REG(BPF_XOR, from->dst_reg, from->dst_reg);
			goto out;
		}
	}

	switch (from->code) {
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MOV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ from->imm);
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU32_REG(from->code, from->dst_reg, BPF_REG_AX);
		break;

	case BPF_ALU64 | BPF_ADD | BPF_K:
	case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K:
	case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K:
	case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU64_REG(from->code, from->dst_reg, BPF_REG_AX);
		break;

	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JLT | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JLE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K:
	case BPF_JMP | BPF_JSLT | BPF_K:
	case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSLE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K:
		/* A backward jump now starts two instructions later. */
		off = from->off;
		if (off < 0)
			off -= 2;
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_JMP_REG(from->code, from->dst_reg, BPF_REG_AX, off);
		break;

	case BPF_JMP32 | BPF_JEQ | BPF_K:
	case BPF_JMP32 | BPF_JNE | BPF_K:
	case BPF_JMP32 | BPF_JGT | BPF_K:
	case BPF_JMP32 | BPF_JLT | BPF_K:
	case BPF_JMP32 | BPF_JGE | BPF_K:
	case BPF_JMP32 | BPF_JLE | BPF_K:
	case BPF_JMP32 | BPF_JSGT | BPF_K:
	case BPF_JMP32 | BPF_JSLT | BPF_K:
	case BPF_JMP32 | BPF_JSGE | BPF_K:
	case BPF_JMP32 | BPF_JSLE | BPF_K:
	case BPF_JMP32 | BPF_JSET | BPF_K:
		off = from->off;
		if (off < 0)
			off -= 2;
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ from->imm);
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_JMP32_REG(from->code, from->dst_reg, BPF_REG_AX, off);
		break;

	case BPF_LD | BPF_IMM | BPF_DW:
		/* aux[0] is this first half, aux[1] the second. */
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ aux[1].imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_ALU64_IMM(BPF_LSH, BPF_REG_AX, 32);
		*to++ = BPF_ALU64_REG(BPF_MOV, aux[0].dst_reg, BPF_REG_AX);
		break;
	case 0: /* second half of a 64-bit immediate load */
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ aux[0].imm);
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		if (emit_zext)
			*to++ = BPF_ZEXT_REG(BPF_REG_AX);
		*to++ = BPF_ALU64_REG(BPF_OR, aux[0].dst_reg, BPF_REG_AX);
		break;

	case BPF_ST | BPF_MEM | BPF_DW:
	case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H:
	case BPF_ST | BPF_MEM | BPF_B:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, imm_rnd ^ from->imm);
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, imm_rnd);
		*to++ = BPF_STX_MEM(from->code, from->dst_reg, BPF_REG_AX, from->off);
		break;
	}
out:
	return (int)(to - to_buff);
}

static struct bpf_prog *bpf_prog_clone_create(struct bpf_prog *fp_other, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = GFP_USER | __GFP_ZERO | gfp_extra_flags;

	auto *fp = (struct bpf_prog *)__vmalloc(fp_other->pages * PAGE_SIZE, gfp_flags);
	if (fp) {
		/* The clone shares the auxiliary record; exactly one of the two survives. */
		memcpy(fp, fp_other, fp_other->pages * PAGE_SIZE);
		fp->aux->prog = fp;
	}
	return fp;
}

static void bpf_prog_clone_free(struct bpf_prog *fp)
{
	/* The auxiliary record stays with the other program. */
	fp->aux = nullptr;
	__bpf_prog_free(fp);
}

void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other)
{
	fp->aux->prog = fp;
	bpf_prog_clone_free(fp_other);
}

struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog)
{
	struct bpf_insn insn_buff[16], aux[2];
	struct bpf_prog *clone, *tmp;

	if (!bpf_jit_blinding_enabled(prog))
		return prog;

	clone = bpf_prog_clone_create(prog, 0);
	if (!clone)
		return ERR_PTR<struct bpf_prog>(-ENOMEM);

	int insn_cnt = clone->len;
	struct bpf_insn *insn = clone->insnsi;
	for (int i = 0; i < insn_cnt; i++, insn++) {
		/* Both halves of a 64-bit immediate are needed to rewrite the second one. */
		if (insn[0].code == (BPF_LD | BPF_IMM | BPF_DW) && insn[1].code == 0)
			memcpy(aux, insn, sizeof(aux));

		int rewritten = bpf_jit_blind_insn(insn, aux, insn_buff, clone->aux->verifier_zext);
		if (!rewritten)
			continue;

		tmp = bpf_patch_insn_single(clone, i, insn_buff, rewritten);
		if (IS_ERR(tmp)) {
			/* The patch left clone intact; give it up and keep the unblinded program. */
			bpf_jit_prog_release_other(prog, clone);
			return tmp;
		}
		clone = tmp;
		int insn_delta = rewritten - 1;
		insn = clone->insnsi + i + insn_delta;
		insn_cnt += insn_delta;
		i += insn_delta;
	}

	clone->blinded = 1;
	return clone;
}

/* ---- Runtime selection ---- */

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	if (!fp->bpf_func) {
		fp->bpf_func = __bpf_prog_ret0_warn;

		*err = bpf_prog_alloc_jited_linfo(fp);
		if (*err)
			return fp;

		fp = bpf_int_jit_compile(fp);
		if (!fp->jited) {
			/* There is no interpreter to fall back on. */
			bpf_prog_free_jited_linfo(fp);
			*err = -ENOTSUPP;
			return fp;
		}
		bpf_prog_free_unused_jited_linfo(fp);
	}
	/* Program-array maps (the tail-call owner check) arrive with maps. */
	*err = 0;
	return fp;
}

/* ---- Program symbols ---- */

static DEFINE_SPINLOCK(bpf_lock);
static LIST_HEAD(bpf_kallsyms);

/* Two copies of the tree under a latch: lookups never block, writers change one copy at a time. */
static struct {
	seqcount_t seq;
	struct rb_root tree[2];
} bpf_tree;

static unsigned long bpf_ksym_start(const struct bpf_prog_aux *aux)
{
	return (unsigned long)bpf_jit_binary_hdr(aux->prog);
}

static unsigned long bpf_ksym_end(const struct bpf_prog_aux *aux)
{
	return bpf_ksym_start(aux) + (unsigned long)bpf_jit_binary_hdr(aux->prog)->pages * PAGE_SIZE;
}

static struct bpf_prog_aux *bpf_tree_aux(struct rb_node *n, int idx)
{
	return (struct bpf_prog_aux *)((char *)(n - idx) - offsetof(struct bpf_prog_aux, ksym_tnode));
}

static void bpf_tree_insert_one(struct bpf_prog_aux *aux, int idx)
{
	struct rb_node **link = &bpf_tree.tree[idx].rb_node, *parent = nullptr;
	unsigned long start = bpf_ksym_start(aux);

	while (*link) {
		parent = *link;
		if (start < bpf_ksym_start(bpf_tree_aux(parent, idx)))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&aux->ksym_tnode.node[idx], parent, link);
	rb_insert_color(&aux->ksym_tnode.node[idx], &bpf_tree.tree[idx]);
}

static void bpf_tree_insert(struct bpf_prog_aux *aux)
{
	raw_write_seqcount_latch(&bpf_tree.seq);
	bpf_tree_insert_one(aux, 0);
	raw_write_seqcount_latch(&bpf_tree.seq);
	bpf_tree_insert_one(aux, 1);
}

static void bpf_tree_erase(struct bpf_prog_aux *aux)
{
	raw_write_seqcount_latch(&bpf_tree.seq);
	rb_erase(&aux->ksym_tnode.node[0], &bpf_tree.tree[0]);
	raw_write_seqcount_latch(&bpf_tree.seq);
	rb_erase(&aux->ksym_tnode.node[1], &bpf_tree.tree[1]);
}

static struct bpf_prog_aux *bpf_tree_find(unsigned long addr)
{
	struct bpf_prog_aux *found;
	unsigned int seq;

	do {
		seq = raw_read_seqcount(&bpf_tree.seq);
		int idx = seq & 1;
		found = nullptr;
		struct rb_node *n = READ_ONCE(bpf_tree.tree[idx].rb_node);
		while (n) {
			struct bpf_prog_aux *aux = bpf_tree_aux(n, idx);
			if (addr < bpf_ksym_start(aux)) {
				n = READ_ONCE(n->rb_left);
			} else if (addr >= bpf_ksym_end(aux)) {
				n = READ_ONCE(n->rb_right);
			} else {
				found = aux;
				break;
			}
		}
	} while (read_seqcount_retry(&bpf_tree.seq, seq));
	return found;
}

static bool bpf_prog_ksym_node_linked(const struct bpf_prog_aux *aux)
{
	return !list_empty(&aux->ksym_lnode) && aux->ksym_lnode.prev != LIST_POISON2;
}

static bool bpf_prog_kallsyms_candidate(const struct bpf_prog *fp)
{
	return fp->jited && fp->type != BPF_PROG_TYPE_UNSPEC;
}

static bool bpf_prog_kallsyms_visible(void)
{
	return bpf_jit_kallsyms == 1 && bpf_jit_harden == 0;
}

void bpf_get_prog_name(const struct bpf_prog *prog, char *sym)
{
	char *end = sym + KSYM_NAME_LEN;
	static const char hex[] = "0123456789abcdef";

	sym += snprintf(sym, KSYM_NAME_LEN, "bpf_prog_");
	for (int i = 0; i < BPF_TAG_SIZE; i++) {
		*sym++ = hex[prog->tag[i] >> 4];
		*sym++ = hex[prog->tag[i] & 0xf];
	}
	*sym = 0;
	if (prog->aux->name[0])
		snprintf(sym, (size_t)(end - sym), "_%s", prog->aux->name);
}

void bpf_prog_kallsyms_add(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp) || !bpf_capable_admin())
		return;

	local_bh_disable();
	spin_lock(&bpf_lock);
	WARN_ON_ONCE(bpf_prog_ksym_node_linked(fp->aux));
	list_add_tail_rcu(&fp->aux->ksym_lnode, &bpf_kallsyms);
	bpf_tree_insert(fp->aux);
	spin_unlock(&bpf_lock);
	local_bh_enable();
}

void bpf_prog_kallsyms_del(struct bpf_prog *fp)
{
	if (!bpf_prog_kallsyms_candidate(fp))
		return;

	local_bh_disable();
	spin_lock(&bpf_lock);
	if (bpf_prog_ksym_node_linked(fp->aux)) {
		bpf_tree_erase(fp->aux);
		list_del_rcu(&fp->aux->ksym_lnode); /* leaves the deleted mark in prev */
	}
	spin_unlock(&bpf_lock);
	local_bh_enable();
}

void bpf_prog_kallsyms_del_all(struct bpf_prog *fp)
{
	for (u32 i = 0; i < fp->aux->func_cnt; i++)
		bpf_prog_kallsyms_del(fp->aux->func[i]);
	bpf_prog_kallsyms_del(fp);
}

struct bpf_prog *bpf_prog_kallsyms_find(unsigned long addr)
{
	if (!bpf_prog_kallsyms_visible())
		return nullptr;
	struct bpf_prog_aux *aux = bpf_tree_find(addr);
	return aux ? aux->prog : nullptr;
}

bool is_bpf_text_address(unsigned long addr)
{
	rcu_read_lock();
	bool ret = bpf_prog_kallsyms_find(addr) != nullptr;
	rcu_read_unlock();
	return ret;
}

const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off,
				 char *sym)
{
	const char *ret = nullptr;

	rcu_read_lock();
	struct bpf_prog *prog = bpf_prog_kallsyms_find(addr);
	if (prog) {
		unsigned long start = bpf_ksym_start(prog->aux);
		bpf_get_prog_name(prog, sym);
		ret = sym;
		if (size)
			*size = bpf_ksym_end(prog->aux) - start;
		if (off)
			*off = addr - start;
	}
	rcu_read_unlock();
	return ret;
}

int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym)
{
	struct bpf_prog_aux *aux;
	unsigned int it = 0;
	int ret = -ERANGE;

	if (!bpf_prog_kallsyms_visible())
		return ret;

	rcu_read_lock();
	list_for_each_entry_rcu(aux, &bpf_kallsyms, ksym_lnode) {
		if (it++ != symnum)
			continue;
		bpf_get_prog_name(aux->prog, sym);
		*value = (unsigned long)aux->prog->bpf_func;
		*type = 't';
		ret = 0;
		break;
	}
	rcu_read_unlock();
	return ret;
}
