/*
 * The BPF instruction set: the 8-byte instruction record, its code fields (class, size, mode,
 * operation, source), the registers and the small constructors that build instructions in code
 * (conversions, blinding, patches). Every BPF program in the kernel is an array of these.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

/* One instruction, 8 bytes, little-endian. */
struct bpf_insn {
	u8 code;        /* class in bits 0-2, then source/size/mode and operation */
	u8 dst_reg : 4; /* destination register */
	u8 src_reg : 4; /* source register or pseudo-source tag */
	s16 off;        /* memory displacement or jump distance */
	s32 imm;        /* immediate */
};
static_assert(sizeof(struct bpf_insn) == 8, "bpf_insn is 8 bytes");

/* One classic filter instruction, 8 bytes (the format user space passes). */
struct sock_filter {
	u16 code;
	u8 jt; /* instructions to skip when the condition holds */
	u8 jf; /* ... when it does not */
	u32 k;
};
static_assert(sizeof(struct sock_filter) == 8, "sock_filter is 8 bytes");

/* Classes (code & 0x07). */
constexpr u8 BPF_LD = 0x00;
constexpr u8 BPF_LDX = 0x01;
constexpr u8 BPF_ST = 0x02;
constexpr u8 BPF_STX = 0x03;
constexpr u8 BPF_ALU = 0x04;
constexpr u8 BPF_JMP = 0x05;
constexpr u8 BPF_JMP32 = 0x06;
constexpr u8 BPF_ALU64 = 0x07;
/* Classes of classic filters that share the numbering. */
constexpr u8 BPF_RET = 0x06;
constexpr u8 BPF_MISC = 0x07;

/* Sizes (code & 0x18). */
constexpr u8 BPF_W = 0x00;
constexpr u8 BPF_H = 0x08;
constexpr u8 BPF_B = 0x10;
constexpr u8 BPF_DW = 0x18;

/* Modes (code & 0xe0). */
constexpr u8 BPF_IMM = 0x00;
constexpr u8 BPF_ABS = 0x20;
constexpr u8 BPF_IND = 0x40;
constexpr u8 BPF_MEM = 0x60;
constexpr u8 BPF_LEN = 0x80; /* classic only */
constexpr u8 BPF_MSH = 0xa0; /* classic only */
constexpr u8 BPF_XADD = 0xc0;
constexpr u8 BPF_NOSPEC = 0xc0; /* class BPF_ST: speculation barrier, inserted by rewriting only */

/* Source (code & 0x08). */
constexpr u8 BPF_K = 0x00;
constexpr u8 BPF_X = 0x08;
/* Classic return value source (code & 0x18). */
constexpr u8 BPF_A = 0x10;

/* Classic register transfers (class BPF_MISC). */
constexpr u8 BPF_TAX = 0x00;
constexpr u8 BPF_TXA = 0x80;

/* Arithmetic operations (code & 0xf0). */
constexpr u8 BPF_ADD = 0x00;
constexpr u8 BPF_SUB = 0x10;
constexpr u8 BPF_MUL = 0x20;
constexpr u8 BPF_DIV = 0x30;
constexpr u8 BPF_OR = 0x40;
constexpr u8 BPF_AND = 0x50;
constexpr u8 BPF_LSH = 0x60;
constexpr u8 BPF_RSH = 0x70;
constexpr u8 BPF_NEG = 0x80;
constexpr u8 BPF_MOD = 0x90;
constexpr u8 BPF_XOR = 0xa0;
constexpr u8 BPF_MOV = 0xb0;
constexpr u8 BPF_ARSH = 0xc0;
constexpr u8 BPF_END = 0xd0;
constexpr u8 BPF_TO_LE = 0x00;
constexpr u8 BPF_TO_BE = 0x08;

/* Jump operations (code & 0xf0). */
constexpr u8 BPF_JA = 0x00;
constexpr u8 BPF_JEQ = 0x10;
constexpr u8 BPF_JGT = 0x20;
constexpr u8 BPF_JGE = 0x30;
constexpr u8 BPF_JSET = 0x40;
constexpr u8 BPF_JNE = 0x50;
constexpr u8 BPF_JSGT = 0x60;
constexpr u8 BPF_JSGE = 0x70;
constexpr u8 BPF_CALL = 0x80;
constexpr u8 BPF_EXIT = 0x90;
constexpr u8 BPF_JLT = 0xa0;
constexpr u8 BPF_JLE = 0xb0;
constexpr u8 BPF_JSLT = 0xc0;
constexpr u8 BPF_JSLE = 0xd0;
constexpr u8 BPF_TAIL_CALL = 0xf0; /* internal: code 0xf5 */

constexpr u8 BPF_CLASS(u32 code) { return code & 0x07; }
constexpr u8 BPF_SIZE(u32 code) { return code & 0x18; }
constexpr u8 BPF_MODE(u32 code) { return code & 0xe0; }
constexpr u8 BPF_OP(u32 code) { return code & 0xf0; }
constexpr u8 BPF_SRC(u32 code) { return code & 0x08; }
constexpr u8 BPF_RVAL(u32 code) { return code & 0x18; }
constexpr u8 BPF_MISCOP(u32 code) { return code & 0xf8; }
/* Bytes of a size field. */
constexpr int bpf_size_to_bytes(u8 size)
{
	return size == BPF_W ? 4 : size == BPF_H ? 2 : size == BPF_B ? 1 : 8;
}

/* Registers. */
enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	__MAX_BPF_REG,
};
constexpr int MAX_BPF_REG = __MAX_BPF_REG;
constexpr int BPF_REG_FP = BPF_REG_10;
/* Auxiliary register of rewritten code (blinding, speculation masking); never submitted. */
constexpr int BPF_REG_AX = MAX_BPF_REG;
constexpr int BPF_REG_AUX = BPF_REG_AX;
constexpr int MAX_BPF_EXT_REG = MAX_BPF_REG + 1;
/* The compiler's own scratch register number. */
constexpr int BPF_REG_TMP_JIT = MAX_BPF_EXT_REG + 1;

/* Per-frame stack size. */
constexpr int MAX_BPF_STACK = 512;

/* Pseudo sources of the 64-bit immediate load and of calls. */
constexpr u8 BPF_IMM64_MAP_FD = 1;
constexpr u8 BPF_IMM64_MAP_VALUE = 2;
constexpr u8 BPF_CALL_SUBPROG = 1;

/* Instruction constructors. */
constexpr struct bpf_insn bpf_make_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i{};
	i.code = code;
	i.dst_reg = dst & 0xf;
	i.src_reg = src & 0xf;
	i.off = off;
	i.imm = imm;
	return i;
}
constexpr struct bpf_insn BPF_ALU64_REG(u8 op, u8 dst, u8 src) { return bpf_make_insn(BPF_ALU64 | BPF_OP(op) | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn BPF_ALU32_REG(u8 op, u8 dst, u8 src) { return bpf_make_insn(BPF_ALU | BPF_OP(op) | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn BPF_ALU64_IMM(u8 op, u8 dst, s32 imm) { return bpf_make_insn(BPF_ALU64 | BPF_OP(op) | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn BPF_ALU32_IMM(u8 op, u8 dst, s32 imm) { return bpf_make_insn(BPF_ALU | BPF_OP(op) | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn BPF_ENDIAN(u8 type, u8 dst, s32 len) { return bpf_make_insn(BPF_ALU | BPF_END | BPF_SRC(type), dst, 0, 0, len); }
constexpr struct bpf_insn BPF_MOV64_REG(u8 dst, u8 src) { return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn BPF_MOV32_REG(u8 dst, u8 src) { return bpf_make_insn(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn BPF_MOV64_IMM(u8 dst, s32 imm) { return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn BPF_MOV32_IMM(u8 dst, s32 imm) { return bpf_make_insn(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
/* The zero-extension marker: a 32-bit move of a register to itself with immediate 1. */
constexpr struct bpf_insn BPF_ZEXT_REG(u8 dst) { return bpf_make_insn(BPF_ALU | BPF_MOV | BPF_X, dst, dst, 0, 1); }
/* The two slots of a 64-bit immediate load. */
constexpr struct bpf_insn BPF_LD_IMM64_LO(u8 dst, u8 pseudo, u64 v) { return bpf_make_insn(BPF_LD | BPF_DW | BPF_IMM, dst, pseudo, 0, (s32)(u32)v); }
constexpr struct bpf_insn BPF_LD_IMM64_HI(u64 v) { return bpf_make_insn(0, 0, 0, 0, (s32)(u32)(v >> 32)); }
constexpr struct bpf_insn BPF_LDX_MEM(u8 size, u8 dst, u8 src, s16 off) { return bpf_make_insn(BPF_LDX | BPF_SIZE(size) | BPF_MEM, dst, src, off, 0); }
constexpr struct bpf_insn BPF_STX_MEM(u8 size, u8 dst, u8 src, s16 off) { return bpf_make_insn(BPF_STX | BPF_SIZE(size) | BPF_MEM, dst, src, off, 0); }
constexpr struct bpf_insn BPF_STX_XADD(u8 size, u8 dst, u8 src, s16 off) { return bpf_make_insn(BPF_STX | BPF_SIZE(size) | BPF_XADD, dst, src, off, 0); }
constexpr struct bpf_insn BPF_ST_MEM(u8 size, u8 dst, s16 off, s32 imm) { return bpf_make_insn(BPF_ST | BPF_SIZE(size) | BPF_MEM, dst, 0, off, imm); }
constexpr struct bpf_insn BPF_ST_NOSPEC() { return bpf_make_insn(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0); }
constexpr struct bpf_insn BPF_JMP_REG(u8 op, u8 dst, u8 src, s16 off) { return bpf_make_insn(BPF_JMP | BPF_OP(op) | BPF_X, dst, src, off, 0); }
constexpr struct bpf_insn BPF_JMP_IMM(u8 op, u8 dst, s32 imm, s16 off) { return bpf_make_insn(BPF_JMP | BPF_OP(op) | BPF_K, dst, 0, off, imm); }
constexpr struct bpf_insn BPF_JMP32_REG(u8 op, u8 dst, u8 src, s16 off) { return bpf_make_insn(BPF_JMP32 | BPF_OP(op) | BPF_X, dst, src, off, 0); }
constexpr struct bpf_insn BPF_JMP32_IMM(u8 op, u8 dst, s32 imm, s16 off) { return bpf_make_insn(BPF_JMP32 | BPF_OP(op) | BPF_K, dst, 0, off, imm); }
constexpr struct bpf_insn BPF_JMP_A(s16 off) { return bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, off, 0); }
constexpr struct bpf_insn BPF_CALL_REL(s32 imm) { return bpf_make_insn(BPF_JMP | BPF_CALL, 0, BPF_CALL_SUBPROG, 0, imm); }
constexpr struct bpf_insn BPF_EMIT_CALL_IMM(s32 imm) { return bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, imm); }
constexpr struct bpf_insn BPF_EXIT_INSN() { return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

/* Helper ids, in order from 0. */
#define __BPF_FUNC_MAPPER(FN) \
	FN(unspec) \
	FN(map_lookup_elem) \
	FN(map_update_elem) \
	FN(map_delete_elem) \
	FN(probe_read) \
	FN(ktime_get_ns) \
	FN(trace_printk) \
	FN(get_prandom_u32) \
	FN(get_smp_processor_id) \
	FN(skb_store_bytes) \
	FN(l3_csum_replace) \
	FN(l4_csum_replace) \
	FN(tail_call) \
	FN(clone_redirect) \
	FN(get_current_pid_tgid) \
	FN(get_current_uid_gid) \
	FN(get_current_comm) \
	FN(get_cgroup_classid) \
	FN(skb_vlan_push) \
	FN(skb_vlan_pop) \
	FN(skb_get_tunnel_key) \
	FN(skb_set_tunnel_key) \
	FN(perf_event_read) \
	FN(redirect) \
	FN(get_route_realm) \
	FN(perf_event_output) \
	FN(skb_load_bytes) \
	FN(get_stackid) \
	FN(csum_diff) \
	FN(skb_get_tunnel_opt) \
	FN(skb_set_tunnel_opt) \
	FN(skb_change_proto) \
	FN(skb_change_type) \
	FN(skb_under_cgroup) \
	FN(get_hash_recalc) \
	FN(get_current_task) \
	FN(probe_write_user) \
	FN(current_task_under_cgroup) \
	FN(skb_change_tail) \
	FN(skb_pull_data) \
	FN(csum_update) \
	FN(set_hash_invalid) \
	FN(get_numa_node_id) \
	FN(skb_change_head) \
	FN(xdp_adjust_head) \
	FN(probe_read_str) \
	FN(get_socket_cookie) \
	FN(get_socket_uid) \
	FN(set_hash) \
	FN(setsockopt) \
	FN(skb_adjust_room) \
	FN(redirect_map) \
	FN(sk_redirect_map) \
	FN(sock_map_update) \
	FN(xdp_adjust_meta) \
	FN(perf_event_read_value) \
	FN(perf_prog_read_value) \
	FN(getsockopt) \
	FN(override_return) \
	FN(sock_ops_cb_flags_set) \
	FN(msg_redirect_map) \
	FN(msg_apply_bytes) \
	FN(msg_cork_bytes) \
	FN(msg_pull_data) \
	FN(bind) \
	FN(xdp_adjust_tail) \
	FN(skb_get_xfrm_state) \
	FN(get_stack) \
	FN(skb_load_bytes_relative) \
	FN(fib_lookup) \
	FN(sock_hash_update) \
	FN(msg_redirect_hash) \
	FN(sk_redirect_hash) \
	FN(lwt_push_encap) \
	FN(lwt_seg6_store_bytes) \
	FN(lwt_seg6_adjust_srh) \
	FN(lwt_seg6_action) \
	FN(rc_repeat) \
	FN(rc_keydown) \
	FN(skb_cgroup_id) \
	FN(get_current_cgroup_id) \
	FN(get_local_storage) \
	FN(sk_select_reuseport) \
	FN(skb_ancestor_cgroup_id) \
	FN(sk_lookup_tcp) \
	FN(sk_lookup_udp) \
	FN(sk_release) \
	FN(map_push_elem) \
	FN(map_pop_elem) \
	FN(map_peek_elem) \
	FN(msg_push_data) \
	FN(msg_pop_data) \
	FN(rc_pointer_rel) \
	FN(spin_lock) \
	FN(spin_unlock) \
	FN(sk_fullsock) \
	FN(tcp_sock) \
	FN(skb_ecn_set_ce) \
	FN(get_listener_sock) \
	FN(skc_lookup_tcp) \
	FN(tcp_check_syncookie) \
	FN(sysctl_get_name) \
	FN(sysctl_get_current_value) \
	FN(sysctl_get_new_value) \
	FN(sysctl_set_new_value) \
	FN(strtol) \
	FN(strtoul) \
	FN(sk_storage_get) \
	FN(sk_storage_delete) \
	FN(send_signal) \
	FN(tcp_gen_syncookie)

#define __BPF_ENUM_FN(x) BPF_FUNC_##x,
enum bpf_func_id {
	__BPF_FUNC_MAPPER(__BPF_ENUM_FN)
	__BPF_FUNC_MAX_ID,
};
#undef __BPF_ENUM_FN
static_assert(__BPF_FUNC_MAX_ID == 111, "111 helper ids");

/* The printable name of helper id: "bpf_" and its name, or "unknown". */
const char *func_id_name(int id);

/* Callbacks of the instruction printer. */
typedef __printf(2, 3) void (*bpf_insn_print_t)(void *private_data, const char *, ...);
typedef const char *(*bpf_insn_revmap_call_t)(void *private_data, const struct bpf_insn *insn);
typedef const char *(*bpf_insn_print_imm_t)(void *private_data, const struct bpf_insn *insn,
					    u64 full_imm);
struct bpf_insn_cbs {
	bpf_insn_print_t cb_print;
	bpf_insn_revmap_call_t cb_call;  /* optional: text of a call target */
	bpf_insn_print_imm_t cb_imm;     /* optional: text of a 64-bit immediate */
	void *private_data;
};

/* Print one instruction (for a 64-bit immediate load, the pair at insn) through cbs. */
void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks);

/* Whether a one-byte code may be submitted by a loader. */
bool bpf_opcode_in_insntable(u8 code);
