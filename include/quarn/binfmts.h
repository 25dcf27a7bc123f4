/*
 * Program execution: the request record that travels from execve through the binary formats,
 * the format registry, and the services every loader calls on its way from the opened file to
 * the new program's first instruction.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <asm/page_types.h>
#include <quarn/fs.h>
#include <quarn/pending_exec.h>
#include <uapi/quarn/resource.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct task_struct;
struct module;
struct path;
struct pt_regs;
struct coredump_params;

#define BINPRM_BUF_SIZE 256
/* Nested loaders below the first search (a script whose interpreter is a script ...). */
#define BINPRM_MAX_RECURSION 4
#define MAX_ARG_STRLEN (PAGE_SIZE * 32)	/* one string, its NUL included */
#define MAX_ARG_STRINGS 0x7FFFFFFF
#define ARG_LIMIT_MIN (PAGE_SIZE * 32)	/* strings plus pointers never get less room */
#define ARG_LIMIT_MAX (6UL << 20)
#define EXEC_STACK_EXTRA (128UL << 10)	/* stack room kept below the strings at start */
#define SECURE_EXEC_STACK_MAX (8UL << 20)

/* Area flags marking exec's stack while it is being set up (the two read-advice bits). */
#define VM_STACK_INCOMPLETE_SETUP 0x18000UL

/* The super block's flag: its file system does not honour set-ID bits. */
#define SB_I_NOSUID 0x80000000UL

/* interp_flags */
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_EXECFD 0x2
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4

/* unsafe: why a credential change must be refused or limited */
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

/* setup_arg_pages's executable_stack */
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

/* Dumpability: the low two bits of the address space's flag word. */
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1UL << MMF_DUMPABLE_BITS) - 1)

/* Personality bits an exec that changes identity clears. */
#define PER_CLEAR_ON_SETID 0x740000

/* One program being executed; zeroed at allocation, freed by free_bprm. */
struct quarn_binprm {
	struct vm_area_struct *vma;	/* stack area of the new mm while strings are copied */
	unsigned long vma_pages;	/* of it, pages charged to the old mm */
	struct mm_struct *mm;		/* the new address space; null once installed */
	unsigned long p;		/* current top of the strings (user address) */
	unsigned long argmin;		/* lowest value p may reach */
	unsigned int called_set_creds : 1, cap_elevated : 1, secureexec : 1, called_exec_mmap : 1;
	unsigned int recursion_depth;
	struct file *file;		/* the executable, writers denied while held */
	struct cred *cred;		/* prepared new credentials; null once committed */
	int unsafe;			/* LSM_UNSAFE_* */
	unsigned int per_clear;		/* personality bits to clear */
	int argc, envc;
	const char *filename;		/* name shown for the program */
	const char *interp;		/* name of the file actually executed */
	unsigned int interp_flags;	/* BINPRM_FLAGS_* */
	unsigned int interp_data;
	unsigned long loader, exec;	/* user addresses of the loader's and file name's copies */
	struct rlimit rlim_stack;	/* the stack limit the new program gets */
	char buf[BINPRM_BUF_SIZE];	/* the file's first bytes, zero-filled */
};

/* A registered binary format. */
struct quarn_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct quarn_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;	/* smallest RLIMIT_CORE worth starting a dump */
};

/* The registry: formats are tried from the head. */
void __register_binfmt(struct quarn_binfmt *fmt, int insert);
static inline void register_binfmt(struct quarn_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct quarn_binfmt *fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(struct quarn_binfmt *fmt);
void set_binfmt(struct quarn_binfmt *fmt);

/* Entry points: 0 when the new program is ready to run, else a negative error. */
int do_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp,
		int flags);
int do_execve_file(struct file *file, const char *const *argv, const char *const *envp);

/* Services of the loaders. */
[[nodiscard]] int search_binary_handler(struct quarn_binprm *bprm);
[[nodiscard]] int prepare_binprm(struct quarn_binprm *bprm);
[[nodiscard]] int remove_arg_zero(struct quarn_binprm *bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, struct quarn_binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, struct quarn_binprm *bprm);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
bool path_nosuid(const struct path *path);
[[nodiscard]] int flush_old_exec(struct quarn_binprm *bprm);
void setup_new_exec(struct quarn_binprm *bprm);
[[nodiscard]] int setup_arg_pages(struct quarn_binprm *bprm, unsigned long stack_top,
				  int executable_stack);
void install_exec_creds(struct quarn_binprm *bprm);
void finalize_exec(struct quarn_binprm *bprm);
void free_bprm(struct quarn_binprm *bprm);
[[nodiscard]] int de_thread(struct task_struct *tsk);

/* Dumpability of an address space (SUID_DUMP_*). */
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
extern int suid_dumpable;

/* Task command name. */
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
char *__get_task_comm(char *to, size_t len, struct task_struct *tsk);

/*
 * Argument-area sizing, in 64 bits: the room for the strings plus one pointer each under a
 * stack limit (min(limit / 4, 6 MiB), at least 128 KiB).
 */
unsigned long bprm_arg_limit(unsigned long stack_limit);

/*
 * Whole regular files read into a buffer for the kernel (vmalloc'ed and handed over, or the
 * caller's own with READING_FIRMWARE_PREALLOC_BUFFER); writers are held off meanwhile.
 */
enum kernel_read_file_id : int;
[[nodiscard]] int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size,
				   enum kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_path(const char *path, void **buf, loff_t *size,
					     loff_t max_size, enum kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size,
					   enum kernel_read_file_id id);

/* The ELF format and its pieces shared with the core writer. */
extern struct quarn_binfmt elf_format;
int create_elf_tables(struct quarn_binprm *bprm, const struct elf64_hdr *exec,
		      unsigned long load_addr, unsigned long interp_load_addr);

/*
 * The script loader's line parser, on a copy of the file's first bytes: finds the interpreter
 * name and its optional single argument in place. 0, or -ENOEXEC for an unusable line.
 */
int parse_script_line(char *buf, size_t size, char **name, char **arg);
