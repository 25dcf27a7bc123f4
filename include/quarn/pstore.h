/* The persistent store: back ends that keep crash records across a reboot, and their records. */
#pragma once
#include <quarn/types.h>
#include <quarn/time64.h>
#include <quarn/mutex.h>
#include <quarn/semaphore.h>
#include <quarn/kmsg_dump.h>

struct module;
struct dentry;

enum pstore_type_id {
	PSTORE_TYPE_DMESG = 0,
	PSTORE_TYPE_MCE = 1,
	PSTORE_TYPE_CONSOLE = 2,
	PSTORE_TYPE_FTRACE = 3,
	PSTORE_TYPE_PPC_RTAS = 4,
	PSTORE_TYPE_PPC_OF = 5,
	PSTORE_TYPE_PPC_COMMON = 6,
	PSTORE_TYPE_PMSG = 7,
	PSTORE_TYPE_PPC_OPAL = 8,
	PSTORE_TYPE_MAX
};

struct pstore_info;

struct pstore_record {
	struct pstore_info *psi;
	enum pstore_type_id type;
	u64 id;
	struct timespec64 time;
	char *buf;
	ssize_t size;
	ssize_t ecc_notice_size;
	int count;
	enum kmsg_dump_reason reason;
	unsigned int part;
	bool compressed;
};

#define PSTORE_FLAGS_DMESG (1 << 0)

struct pstore_info {
	struct module *owner;
	const char *name;
	struct semaphore buf_lock;
	char *buf;
	size_t bufsize;
	struct mutex read_mutex;
	int flags;
	void *data;
	int (*open)(struct pstore_info *psi);
	int (*close)(struct pstore_info *psi);
	ssize_t (*read)(struct pstore_record *record);
	int (*write)(struct pstore_record *record);
	int (*write_user)(struct pstore_record *record, user_ptr<const char> buf);
	int (*erase)(struct pstore_record *record);
};

int pstore_register(struct pstore_info *psi);
void pstore_unregister(struct pstore_info *psi);
const char *pstore_type_to_name(enum pstore_type_id type);
enum pstore_type_id pstore_name_to_type(const char *name);
void pstore_record_init(struct pstore_record *record, struct pstore_info *psi);
void pstore_get_backend_records(struct pstore_info *psi, struct dentry *root, int quiet);
void pstore_set_kmsg_bytes(int bytes);
bool pstore_cannot_wait(enum kmsg_dump_reason reason);

/* The file system side. */
int pstore_mkfile(struct dentry *root, struct pstore_record *record);
void pstore_get_records(int quiet);
bool pstore_is_mounted(void);
int pstore_init_fs(void);
void pstore_exit_fs(void);
/* The registered back end, or null. */
struct pstore_info *pstore_backend(void);
/* The dump size a mount shows in its options. */
unsigned long pstore_kmsg_bytes(void);
