/*
 * Classic filters: the older accumulator language (`sock_filter`), its check and its conversion
 * into BPF instructions, and creating runnable programs from classic programs held in kernel or
 * user memory. A converted program is a BPF program of type 0 and runs compiled, like any other.
 */
#pragma once
#include <quarn/bpf.h>
#include <quarn/uaccess.h>

constexpr unsigned int BPF_MAXINSNS = 4096;
constexpr unsigned int BPF_MEMWORDS = 16;

/* A classic program as user space describes it: 16 bytes, the array pointer at offset 8. */
struct sock_fprog {
	unsigned short len;
	user_ptr<struct sock_filter> filter;
};
static_assert(sizeof(struct sock_fprog) == 16, "sock_fprog layout");

/* A classic program in kernel memory (also the kept copy of a submitted program). */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

/* Ancillary loads: absolute loads at SKF_AD_OFF + n read a property of the packet. */
constexpr s32 SKF_AD_OFF = -0x1000;
constexpr int SKF_AD_PROTOCOL = 0;
constexpr int SKF_AD_PKTTYPE = 4;
constexpr int SKF_AD_IFINDEX = 8;
constexpr int SKF_AD_NLATTR = 12;
constexpr int SKF_AD_NLATTR_NEST = 16;
constexpr int SKF_AD_MARK = 20;
constexpr int SKF_AD_QUEUE = 24;
constexpr int SKF_AD_HATYPE = 28;
constexpr int SKF_AD_RXHASH = 32;
constexpr int SKF_AD_CPU = 36;
constexpr int SKF_AD_ALU_XOR_X = 40;
constexpr int SKF_AD_VLAN_TAG = 44;
constexpr int SKF_AD_VLAN_TAG_PRESENT = 48;
constexpr int SKF_AD_PAY_OFFSET = 52;
constexpr int SKF_AD_RANDOM = 56;
constexpr int SKF_AD_VLAN_TPID = 60;
constexpr int SKF_AD_MAX = 64;
constexpr s32 SKF_NET_OFF = -0x100000;
constexpr s32 SKF_LL_OFF = -0x200000;

/* Word load from the context record at offset k: produced only by a translation callback. */
constexpr u16 BPF_LDX_CTX_W = BPF_LDX | BPF_W | BPF_ABS;

/* Optional rewrite of a checked classic program before conversion; non-zero refuses it. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

[[nodiscard]] int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
[[nodiscard]] int bpf_convert_filter(struct sock_filter *prog, int len, struct bpf_prog *new_prog,
				     int *new_len, bool *seen_ld_abs);
[[nodiscard]] struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp, bpf_aux_classic_check_t trans);
[[nodiscard]] int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog);
[[nodiscard]] int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct sock_fprog *fprog,
					    bpf_aux_classic_check_t trans, bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);
[[nodiscard]] int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog);
void __bpf_prog_release(struct bpf_prog *prog);

/* Ancillary helper reached from converted programs. */
u64 bpf_get_raw_cpu_id(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
