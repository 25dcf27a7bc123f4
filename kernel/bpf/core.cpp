/*
 * BPF program core: the table of submittable opcodes, allocating, growing and freeing program
 * objects, the program tag, patching the instruction array in place while keeping every relative
 * jump and subprogram call right, compiled line addresses, and arrays of programs.
 */
#include <quarn/bpf.h>
#include <quarn/filter.h>
#include <quarn/cryptohash.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/kernel.h>
#include <quarn/preempt.h>
#include <quarn/uaccess.h>
#include <uapi/quarn/errno.h>

/* ---- The opcode table ---- */

namespace {
struct insntable {
	bool ok[256];
	constexpr insntable() : ok{}
	{
		constexpr u8 mem_codes[] = { 0x18, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, /* LD */
					     0x61, 0x69, 0x71, 0x79,                   /* LDX */
					     0x62, 0x6a, 0x72, 0x7a,                   /* ST */
					     0x63, 0x6b, 0x73, 0x7b, 0xc3, 0xdb };     /* STX */
		for (u8 c : mem_codes)
			ok[c] = true;
		constexpr int alu_classes[] = { BPF_ALU, BPF_ALU64 };
		constexpr int jmp_classes[] = { BPF_JMP, BPF_JMP32 };
		for (int cls : alu_classes) {
			for (int op = 0x00; op <= 0xc0; op += 0x10) {
				ok[cls | op | BPF_K] = true;
				if (op != BPF_NEG)
					ok[cls | op | BPF_X] = true;
			}
		}
		ok[BPF_ALU | BPF_END | BPF_TO_LE] = true;
		ok[BPF_ALU | BPF_END | BPF_TO_BE] = true;
		ok[BPF_JMP | BPF_JA] = true;
		ok[BPF_JMP | BPF_CALL] = true;
		ok[BPF_JMP | BPF_EXIT] = true;
		for (int cls : jmp_classes) {
			for (int op = 0x10; op <= 0xd0; op += 0x10) {
				if (op == BPF_CALL || op == BPF_EXIT)
					continue;
				ok[cls | op | BPF_K] = true;
				ok[cls | op | BPF_X] = true;
			}
		}
	}
	constexpr int count() const
	{
		int n = 0;
		for (bool b : ok)
			n += b;
		return n;
	}
};
constexpr insntable bpf_insntable;
static_assert(bpf_insntable.count() == 120, "120 submittable opcodes");
} // namespace

bool bpf_opcode_in_insntable(u8 code)
{
	return bpf_insntable.ok[code];
}

/* ---- Program objects ---- */

DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra)
{
	gfp_t gfp_flags = GFP_KERNEL | __GFP_ZERO | gfp_extra;

	size = round_up(size, PAGE_SIZE);
	auto *fp = (struct bpf_prog *)__vmalloc(size, gfp_flags);
	if (!fp)
		return nullptr;
	struct bpf_prog_aux *aux = (struct bpf_prog_aux *)kzalloc(sizeof(struct bpf_prog_aux), gfp_flags);
	if (!aux) {
		vfree(fp);
		return nullptr;
	}
	fp->pages = size / PAGE_SIZE;
	fp->aux = aux;
	aux->prog = fp;
	fp->jit_requested = bpf_jit_enable != 0;
	INIT_LIST_HEAD(&aux->ksym_lnode);
	return fp;
}

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra)
{
	struct bpf_prog *prog = bpf_prog_alloc_no_stats(size, gfp_extra);
	if (!prog)
		return nullptr;
	prog->aux->stats = alloc_percpu_gfp(struct bpf_prog_stats, GFP_KERNEL | __GFP_ZERO | gfp_extra);
	if (!prog->aux->stats) {
		kfree(prog->aux);
		vfree(prog);
		return nullptr;
	}
	return prog;
}

struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra)
{
	size = round_up(size, PAGE_SIZE);
	unsigned int pages = size / PAGE_SIZE;
	if (pages <= fp_old->pages)
		return fp_old;

	auto *fp = (struct bpf_prog *)__vmalloc(size, GFP_KERNEL | __GFP_ZERO | gfp_extra);
	if (!fp)
		return nullptr;
	memcpy(fp, fp_old, fp_old->pages * PAGE_SIZE);
	fp->pages = pages;
	fp->aux->prog = fp;
	/* The old header goes without its auxiliary record, which now belongs to fp. */
	fp_old->aux = nullptr;
	__bpf_prog_free(fp_old);
	return fp;
}

void __bpf_prog_free(struct bpf_prog *fp)
{
	if (fp->aux) {
		free_percpu(fp->aux->stats);
		kfree(fp->aux);
	}
	vfree(fp);
}

static void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);

	if (aux->func_cnt) {
		for (u32 i = 0; i < aux->func_cnt; i++)
			bpf_jit_free(aux->func[i]);
		kfree(aux->func);
		__bpf_prog_free(aux->prog);
	} else {
		bpf_jit_free(aux->prog);
	}
}

/* The image is released from a work item: freeing it changes page attributes, which may sleep. */
void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;

	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	schedule_work(&aux->work);
}

/* ---- Program tag ---- */

int bpf_prog_calc_tag(struct bpf_prog *fp)
{
	const u32 bits_offset = SHA_MESSAGE_BYTES - sizeof(__be64);
	u32 raw_size = round_up(fp->len * sizeof(struct bpf_insn) + sizeof(__be64) + 1,
				(u32)SHA_MESSAGE_BYTES);
	u32 digest[SHA_DIGEST_WORDS];
	u32 ws[SHA_WORKSPACE_WORDS];

	auto *raw = (u8 *)vzalloc(raw_size);
	if (!raw)
		return -ENOMEM;

	/* Copy the instructions with map references masked, so the tag does not depend on them. */
	auto *dst = (struct bpf_insn *)raw;
	bool was_ld_map = false;
	for (u32 i = 0; i < fp->len; i++) {
		dst[i] = fp->insnsi[i];
		if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) &&
		    (dst[i].src_reg == BPF_IMM64_MAP_FD || dst[i].src_reg == BPF_IMM64_MAP_VALUE)) {
			was_ld_map = true;
			dst[i].imm = 0;
		} else if (was_ld_map && dst[i].code == 0 && dst[i].dst_reg == 0 &&
			   dst[i].src_reg == 0 && dst[i].off == 0) {
			was_ld_map = false;
			dst[i].imm = 0;
		} else {
			was_ld_map = false;
		}
	}

	u32 psize = fp->len * sizeof(struct bpf_insn);
	u64 bits = (u64)psize * 8;
	raw[psize] = 0x80;
	u32 blocks = raw_size / SHA_MESSAGE_BYTES;
	u8 *tail = raw + (blocks - 1) * SHA_MESSAGE_BYTES + bits_offset;
	for (int i = 0; i < 8; i++)
		tail[i] = (u8)(bits >> (56 - 8 * i));

	sha_init(digest);
	for (u32 b = 0; b < blocks; b++)
		sha_transform(digest, raw + b * SHA_MESSAGE_BYTES, ws);
	memset(ws, 0, sizeof(ws));

	for (int i = 0; i < BPF_TAG_SIZE; i++)
		fp->tag[i] = (u8)(digest[i / 4] >> (24 - 8 * (i % 4)));
	vfree(raw);
	return 0;
}

/* ---- Patching ---- */

static int bpf_adj_delta_to_imm(struct bpf_insn *insn, u32 pos, s32 end_old, s32 end_new,
				s32 curr, bool probe_pass)
{
	const s64 delta = end_new - end_old;
	s64 imm = insn->imm;

	if (curr < (s32)pos && curr + imm + 1 >= end_old)
		imm += delta;
	else if (curr >= end_new && curr + imm + 1 < end_new)
		imm -= delta;
	if (imm < S32_MIN || imm > S32_MAX)
		return -ERANGE;
	if (!probe_pass)
		insn->imm = (s32)imm;
	return 0;
}

static int bpf_adj_delta_to_off(struct bpf_insn *insn, u32 pos, s32 end_old, s32 end_new,
				s32 curr, bool probe_pass)
{
	const s32 delta = end_new - end_old;
	s32 off = insn->off;

	if (curr < (s32)pos && curr + off + 1 >= end_old)
		off += delta;
	else if (curr >= end_new && curr + off + 1 < end_new)
		off -= delta;
	if (off < S16_MIN || off > S16_MAX)
		return -ERANGE;
	if (!probe_pass)
		insn->off = (s16)off;
	return 0;
}

int bpf_adj_branches(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass)
{
	u32 insn_cnt = prog->len + (probe_pass ? end_new - end_old : 0);
	struct bpf_insn *insn = prog->insnsi;
	int ret = 0;

	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		/* In a probe pass the tail has not moved yet: index end_new reads old end_old. */
		if (probe_pass && i == pos) {
			i = end_new;
			insn = prog->insnsi + end_old;
			if (i >= insn_cnt)
				break;
		}
		u8 code = insn->code;
		if (BPF_CLASS(code) != BPF_JMP && BPF_CLASS(code) != BPF_JMP32)
			continue;
		if (BPF_OP(code) == BPF_EXIT)
			continue;
		if (BPF_OP(code) == BPF_CALL) {
			if (insn->src_reg != BPF_CALL_SUBPROG)
				continue;
			ret = bpf_adj_delta_to_imm(insn, pos, end_old, end_new, i, probe_pass);
		} else {
			ret = bpf_adj_delta_to_off(insn, pos, end_old, end_new, i, probe_pass);
		}
		if (ret)
			break;
	}
	return ret;
}

static void bpf_adj_linfo(struct bpf_prog *prog, u32 off, u32 delta)
{
	struct bpf_line_info *linfo = prog->aux->linfo;

	for (u32 i = 0; linfo && i < prog->aux->nr_linfo; i++)
		if (linfo[i].insn_off > off)
			linfo[i].insn_off += delta;
}

struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch,
				       u32 len)
{
	if (len == 1) {
		memcpy(prog->insnsi + off, patch, sizeof(*patch));
		return prog;
	}

	u32 insn_adj_cnt = len - 1;
	u32 insn_rest = prog->len - off - 1;
	u32 insn_new = prog->len + insn_adj_cnt;

	/* A jump may leave its 16-bit range: find out before anything changes. */
	if (insn_new >= 32768 && bpf_adj_branches(prog, off, off + 1, off + len, true))
		return ERR_PTR<struct bpf_prog>(-ERANGE);

	struct bpf_prog *prog_adj = bpf_prog_realloc(prog, bpf_prog_size(insn_new), GFP_USER);
	if (!prog_adj)
		return ERR_PTR<struct bpf_prog>(-ENOMEM);

	prog_adj->len = insn_new;
	memmove(prog_adj->insnsi + off + len, prog_adj->insnsi + off + 1,
		sizeof(struct bpf_insn) * insn_rest);
	memcpy(prog_adj->insnsi + off, patch, sizeof(*patch) * len);

	/* Cannot fail: the probe above ran whenever a range could be left. */
	WARN_ON_ONCE(bpf_adj_branches(prog_adj, off, off + 1, off + len, false));
	bpf_adj_linfo(prog_adj, off, insn_adj_cnt);
	return prog_adj;
}

int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt)
{
	memmove(prog->insnsi + off, prog->insnsi + off + cnt,
		sizeof(struct bpf_insn) * (prog->len - off - cnt));
	prog->len -= cnt;
	return WARN_ON_ONCE(bpf_adj_branches(prog, off, off + cnt, off, false)) ? 1 : 0;
}

/* ---- Compiled line addresses ---- */

int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog)
{
	if (!prog->aux->nr_linfo || !prog->jit_requested)
		return 0;
	prog->aux->jited_linfo = (void **)kcalloc(prog->aux->nr_linfo, sizeof(void *),
						  GFP_KERNEL | __GFP_NOWARN);
	return prog->aux->jited_linfo ? 0 : -ENOMEM;
}

void bpf_prog_free_jited_linfo(struct bpf_prog *prog)
{
	kfree(prog->aux->jited_linfo);
	prog->aux->jited_linfo = nullptr;
}

void bpf_prog_free_unused_jited_linfo(struct bpf_prog *prog)
{
	if (prog->aux->jited_linfo && !prog->aux->jited_linfo[0])
		bpf_prog_free_jited_linfo(prog);
}

void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off)
{
	void **jited_linfo = prog->aux->jited_linfo;
	if (!jited_linfo)
		return;

	u32 linfo_idx = prog->aux->linfo_idx;
	const struct bpf_line_info *linfo = &prog->aux->linfo[linfo_idx];
	u32 insn_start = linfo[0].insn_off;
	u32 insn_end = insn_start + prog->len;
	u32 nr_linfo = prog->aux->nr_linfo - linfo_idx;

	jited_linfo = &jited_linfo[linfo_idx];
	jited_linfo[0] = (void *)prog->bpf_func;
	for (u32 i = 1; i < nr_linfo && linfo[i].insn_off < insn_end; i++)
		jited_linfo[i] = (u8 *)prog->bpf_func + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
}

void bpf_prog_free_linfo(struct bpf_prog *prog)
{
	bpf_prog_free_jited_linfo(prog);
	kvfree(prog->aux->linfo);
	prog->aux->linfo = nullptr;
}

/* ---- Arrays of programs ---- */

unsigned int __bpf_prog_ret1(const void *, const struct bpf_insn *)
{
	return 1;
}

static struct bpf_prog_aux dummy_bpf_prog_aux;
constinit struct bpf_prog dummy_bpf_prog = [] {
	struct bpf_prog p{};
	p.aux = &dummy_bpf_prog_aux;
	p.bpf_func = __bpf_prog_ret1;
	return p;
}();

struct bpf_prog_array_empty empty_prog_array;

static struct bpf_prog_array *empty_array(void)
{
	return &empty_prog_array.hdr;
}

struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
	if (prog_cnt == 0)
		return empty_array();
	return (struct bpf_prog_array *)kzalloc(sizeof(struct bpf_prog_array) +
							sizeof(struct bpf_prog_array_item) * (prog_cnt + 1),
						flags);
}

static void bpf_prog_array_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct bpf_prog_array, rcu));
}

void bpf_prog_array_free(struct bpf_prog_array *array)
{
	if (!array || array == empty_array())
		return;
	call_rcu(&array->rcu, bpf_prog_array_free_rcu);
}

int bpf_prog_array_length(struct bpf_prog_array *array)
{
	int cnt = 0;
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &dummy_bpf_prog)
			cnt++;
	return cnt;
}

bool bpf_prog_array_is_empty(struct bpf_prog_array *array)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &dummy_bpf_prog)
			return false;
	return true;
}

void bpf_prog_array_delete_safe(struct bpf_prog_array *array, struct bpf_prog *old_prog)
{
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++) {
		if (item->prog == old_prog) {
			WRITE_ONCE(item->prog, &dummy_bpf_prog);
			break;
		}
	}
}

int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
			struct bpf_prog *include_prog, struct bpf_prog_array **new_array)
{
	int new_prog_cnt = 0, carry_prog_cnt = 0;
	bool found_exclude = false;

	if (old_array) {
		for (struct bpf_prog_array_item *it = old_array->items; it->prog; it++) {
			if (it->prog == exclude_prog) {
				found_exclude = true;
				continue;
			}
			if (it->prog != &dummy_bpf_prog)
				carry_prog_cnt++;
			if (it->prog == include_prog)
				return -EEXIST;
		}
	}
	if (exclude_prog && !found_exclude)
		return -ENOENT;

	new_prog_cnt = carry_prog_cnt + (include_prog ? 1 : 0);
	if (!new_prog_cnt) {
		*new_array = nullptr;
		return 0;
	}
	struct bpf_prog_array *array = bpf_prog_array_alloc(new_prog_cnt, GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	struct bpf_prog_array_item *out = array->items;
	if (carry_prog_cnt) {
		for (struct bpf_prog_array_item *it = old_array->items; it->prog; it++)
			if (it->prog != exclude_prog && it->prog != &dummy_bpf_prog)
				(out++)->prog = it->prog;
	}
	if (include_prog)
		(out++)->prog = include_prog;
	out->prog = nullptr;
	*new_array = array;
	return 0;
}

/* Store up to request_cnt identifiers; true when any item follows the last one stored. */
static bool bpf_prog_array_copy_core(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt)
{
	struct bpf_prog_array_item *item = array->items;
	u32 i = 0;

	for (; item->prog && i < request_cnt; item++) {
		if (item->prog == &dummy_bpf_prog)
			continue;
		prog_ids[i++] = item->prog->aux->id;
	}
	return item->prog != nullptr;
}

int bpf_prog_array_copy_to_user(struct bpf_prog_array *array, user_ptr<u32> prog_ids, u32 cnt)
{
	u32 *ids = (u32 *)kcalloc(cnt, sizeof(u32), GFP_USER | __GFP_NOWARN);
	if (!ids)
		return -ENOMEM;
	rcu_read_lock();
	bool nospc = bpf_prog_array_copy_core(array, ids, cnt);
	rcu_read_unlock();
	unsigned long left = copy_to_user(prog_ids, ids, sizeof(u32) * cnt);
	kfree(ids);
	if (left)
		return -EFAULT;
	return nospc ? -ENOSPC : 0;
}

int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt,
			     u32 *prog_cnt)
{
	u32 cnt = array ? bpf_prog_array_length(array) : 0;
	*prog_cnt = cnt;
	if (!request_cnt || !cnt)
		return 0;
	return bpf_prog_array_copy_core(array, prog_ids, request_cnt) ? -ENOSPC : 0;
}

u32 bpf_prog_array_run(const struct bpf_prog_array *array, const void *ctx)
{
	u32 ret = 1;

	preempt_disable();
	rcu_read_lock();
	for (const struct bpf_prog_array_item *item = array->items;; item++) {
		const struct bpf_prog *prog = READ_ONCE(item->prog);
		if (!prog)
			break;
		ret &= bpf_prog_run(prog, ctx);
	}
	rcu_read_unlock();
	preempt_enable();
	return ret;
}
