/* The XSAVE layout chosen at boot and the helpers that find, repair and convert components. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>
#include <asm/fpu/types.h>
#include <quarn/seq_file.h>

struct cpuinfo_x86;
struct task_struct;

/* Components the system knows how to handle: 0 to 9 except the unused processor-trace one. */
#define XFEATURES_SUPPORTED_MASK 0x2ffULL
#define XSTATE_CPUID 0xd
/* Extended components start after the legacy area and the header. */
#define FXSAVE_SIZE 512
#define XSAVE_HDR_OFFSET FXSAVE_SIZE
#define XSAVE_HDR_SIZE 64
#define FIRST_EXTENDED_XFEATURE XFEATURE_YMM

/* Written once at boot on the boot CPU, read-only afterwards. */
extern u64 xfeatures_mask;
extern u32 xstate_offsets[XFEATURE_MAX];
extern u32 xstate_sizes[XFEATURE_MAX];
extern u32 xstate_comp_offsets[64];
extern unsigned int fpu_kernel_xstate_size;
extern unsigned int fpu_user_xstate_size;
/* The 48 software-reserved bytes shown to ptrace and core dumps; word 0 is the feature mask. */
extern u64 xstate_fx_sw_bytes[6];
extern const char *const xfeature_names[XFEATURE_MAX + 1];

void fpu__init_system_xstate(void);
void fpu__init_cpu_xstate(void);
void fpu__resume_cpu(void);

/* The components CPUID offers, narrowed to those whose capability the CPU record has. */
u64 xfeatures_mask_for_cpu(u64 cpuid_mask, const struct cpuinfo_x86 *c);

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);
int using_compacted_format(void);
unsigned int xfeature_size(int xfeature_nr);
bool xfeature_is_aligned(int xfeature_nr);
bool xfeature_is_supervisor(int xfeature_nr);
void setup_xstate_comp(void);
void print_xstate_feature(u64 xstate_mask);
void __xstate_dump_leaves(void);
void check_xstate_against_struct(int nr);

void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr);
void *get_xsave_field_ptr(int xfeature_nr);
[[nodiscard]] int validate_xstate_header(const struct xstate_header *hdr);
void fpstate_sanitize_xstate(struct fpu *fpu);

[[nodiscard]] int copy_xstate_to_kernel(void *kbuf, struct xregs_state *xsave, unsigned int offset,
					unsigned int size);
[[nodiscard]] int copy_xstate_to_user(user_ptr<void> ubuf, struct xregs_state *xsave,
				      unsigned int offset, unsigned int size);
[[nodiscard]] int copy_kernel_to_xstate(struct xregs_state *xsave, const void *kbuf);
[[nodiscard]] int copy_user_to_xstate(struct xregs_state *xsave, user_ptr<const void> ubuf);

/* Protection keys: rights bits of one key in PKRU. */
#define PKEY_DISABLE_ACCESS 0x1
#define PKEY_DISABLE_WRITE  0x2
#define PKRU_AD_BIT 0x1
#define PKRU_WD_BIT 0x2
#define PKRU_BITS_PER_PKEY 2
[[nodiscard]] int arch_set_user_pkey_access(struct task_struct *tsk, int pkey,
					    unsigned long init_val);

/* /proc/<pid>/arch_status: milliseconds since the task last had AVX-512 state in use, -1: never. */
struct seq_file;
struct pid_namespace;
struct pid;
long avx512_elapsed_ms(struct task_struct *task);
int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
