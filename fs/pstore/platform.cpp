/*
 * The persistent-store core: one back end at a time registers; on a panic or oops the kernel-log
 * dumper copies the newest log lines into it as records; at mount time and on request its
 * records are read and shown as files. Only the kernel-log front end exists; there is no
 * compression service, so dumps are stored as plain text.
 */
#define MODULE_PARAM_PREFIX "pstore."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/pstore.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <quarn/jiffies.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/preempt.h>
#include <quarn/moduleparam.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/mm.h>

#define PSTORE_PFX "pstore: "

static const char *const pstore_type_names[] = {
	"dmesg", "mce", "console", "ftrace", "rtas", "powerpc-ofw", "powerpc-common", "pmsg",
	"powerpc-opal",
};

static struct pstore_info *psinfo;
static DEFINE_SPINLOCK(pstore_lock);
static char *backend;
static char *compress = (char *)"deflate";
static int pstore_update_ms = -1;

struct pstore_zbackend {
	int (*zbufsize)(size_t size);
	const char *name;
};

static int zbufsize_deflate(size_t size)
{
	size_t cmpr;
	switch (size) {
	case 1000 ... 2000:
		cmpr = 56;
		break;
	case 2001 ... 3000:
		cmpr = 54;
		break;
	case 3001 ... 3999:
		cmpr = 52;
		break;
	case 4000 ... 10000:
		cmpr = 45;
		break;
	default:
		cmpr = 60;
		break;
	}
	return (int)((size * 100) / cmpr);
}

static const struct pstore_zbackend zbackends[] = {
	{ zbufsize_deflate, "deflate" },
};
static const struct pstore_zbackend *zbackend;

static char *big_oops_buf;
static size_t big_oops_buf_sz;
static unsigned long oopscount;
static unsigned long kmsg_bytes = 10240;

static struct timer_list pstore_timer;
static void pstore_dowork(struct work_struct *work);
static DECLARE_WORK(pstore_work, pstore_dowork);
static int pstore_new_entry;

const char *pstore_type_to_name(enum pstore_type_id type)
{
	if ((unsigned int)type >= (unsigned int)PSTORE_TYPE_MAX) {
		pr_warn_once(PSTORE_PFX "unknown record type %d\n", (int)type);
		return "unknown";
	}
	return pstore_type_names[type];
}

enum pstore_type_id pstore_name_to_type(const char *name)
{
	for (int i = 0; i < (int)PSTORE_TYPE_MAX; i++)
		if (!strcmp(pstore_type_names[i], name))
			return (enum pstore_type_id)i;
	return PSTORE_TYPE_MAX;
}

static const char *get_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_RESTART:
		return "Restart";
	case KMSG_DUMP_HALT:
		return "Halt";
	case KMSG_DUMP_POWEROFF:
		return "Poweroff";
	default:
		return "Unknown";
	}
}

void pstore_set_kmsg_bytes(int bytes) { kmsg_bytes = (unsigned long)(unsigned int)bytes; }
unsigned long pstore_kmsg_bytes(void) { return kmsg_bytes; }

/* Waiting for the buffer is not allowed where the system cannot be trusted to go on. */
bool pstore_cannot_wait(enum kmsg_dump_reason reason)
{
	if (in_nmi())
		return true;
	return reason == KMSG_DUMP_PANIC || reason == KMSG_DUMP_EMERG;
}

static void allocate_buf_for_compression(void)
{
	if (!zbackend || !psinfo || big_oops_buf)
		return;
	/* No compression algorithm is provided by this system. */
	pr_err(PSTORE_PFX "Unknown compression: %s\n", zbackend->name);
}

static void free_buf_for_compression(void)
{
	kfree(big_oops_buf);
	big_oops_buf = nullptr;
	big_oops_buf_sz = 0;
}

void pstore_record_init(struct pstore_record *record, struct pstore_info *psi)
{
	memset(record, 0, sizeof(*record));
	record->psi = psi;
	ktime_get_real_ts64(&record->time);
}

static void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	unsigned long total = 0;
	unsigned int part = 1;
	const char *why = get_reason_str(reason);
	if (down_trylock(&psinfo->buf_lock)) {
		if (pstore_cannot_wait(reason)) {
			pr_err(PSTORE_PFX "dump skipped in %s path: may corrupt error record\n",
			       in_nmi() ? "NMI" : why);
			return;
		}
		if (down_interruptible(&psinfo->buf_lock)) {
			pr_err(PSTORE_PFX "could not grab semaphore?!\n");
			return;
		}
	}
	oopscount++;
	while (total < kmsg_bytes) {
		struct pstore_record record;
		pstore_record_init(&record, psinfo);
		record.type = PSTORE_TYPE_DMESG;
		record.count = (int)oopscount;
		record.reason = reason;
		record.part = part;
		record.buf = psinfo->buf;
		char *dst = psinfo->buf;
		size_t dst_size = psinfo->bufsize;
		int header_size = snprintf(dst, dst_size, "%s#%lu Part%u\n", why, oopscount, part);
		if (header_size < 0 || (size_t)header_size >= dst_size)
			break;
		size_t dump_size;
		if (!kmsg_dump_get_buffer(dumper, true, dst + header_size, dst_size - (size_t)header_size,
					  &dump_size))
			break;
		record.size = (ssize_t)((size_t)header_size + dump_size);
		int ret = psinfo->write(&record);
		if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
			pstore_new_entry = 1;
		total += (unsigned long)record.size;
		part++;
	}
	up(&psinfo->buf_lock);
}

static struct kmsg_dumper pstore_dumper = {
	.dump = pstore_dump,
};

static int pstore_write_user_compat(struct pstore_record *record, user_ptr<const char> buf)
{
	if (record->buf)
		return -EINVAL;
	record->buf = (char *)memdup_user(buf, (size_t)record->size);
	if (IS_ERR(record->buf)) {
		int ret = (int)PTR_ERR(record->buf);
		record->buf = nullptr;
		return ret;
	}
	int ret = record->psi->write(record);
	kfree(record->buf);
	record->buf = nullptr;
	return ret < 0 ? ret : (int)record->size;
}

static void pstore_timefunc(struct timer_list *unused)
{
	if (pstore_new_entry) {
		pstore_new_entry = 0;
		schedule_work(&pstore_work);
	}
	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
}

static void pstore_dowork(struct work_struct *work) { pstore_get_records(1); }

int pstore_register(struct pstore_info *psi)
{
	if (backend && strcmp(backend, psi->name)) {
		pr_warn(PSTORE_PFX "ignoring unexpected backend '%s'\n", psi->name);
		return -EPERM;
	}
	if (!psi->flags) {
		pr_warn(PSTORE_PFX "backend '%s' must support at least one frontend\n", psi->name);
		return -EINVAL;
	}
	if (!psi->read || !psi->write) {
		pr_warn(PSTORE_PFX "backend '%s' must implement read() and write()\n", psi->name);
		return -EINVAL;
	}
	spin_lock(&pstore_lock);
	if (psinfo) {
		pr_warn(PSTORE_PFX "backend '%s' already loaded: ignoring '%s'\n", psinfo->name,
			psi->name);
		spin_unlock(&pstore_lock);
		return -EBUSY;
	}
	if (!psi->write_user)
		psi->write_user = pstore_write_user_compat;
	psinfo = psi;
	mutex_init(&psi->read_mutex);
	sema_init(&psi->buf_lock, 1);
	spin_unlock(&pstore_lock);

	if (psi->flags & PSTORE_FLAGS_DMESG)
		allocate_buf_for_compression();
	if (pstore_is_mounted())
		pstore_get_records(0);
	if (psi->flags & PSTORE_FLAGS_DMESG) {
		pstore_dumper.max_reason = KMSG_DUMP_UNDEF;
		if (kmsg_dump_register(&pstore_dumper))
			pr_err(PSTORE_PFX "cannot register the kernel-log dumper\n");
	}
	if (pstore_update_ms >= 0) {
		pstore_timer.expires = jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms);
		add_timer(&pstore_timer);
	}
	backend = (char *)psi->name;
	pr_info(PSTORE_PFX "Registered %s as persistent store backend\n", psi->name);
	return 0;
}

void pstore_unregister(struct pstore_info *psi)
{
	pstore_update_ms = -1;
	del_timer_sync(&pstore_timer);
	flush_work(&pstore_work);
	if (psi->flags & PSTORE_FLAGS_DMESG)
		kmsg_dump_unregister(&pstore_dumper);
	free_buf_for_compression();
	psinfo = nullptr;
	backend = nullptr;
}

/* Compressed records would be inflated here; with no compression service they stay as read. */
static void decompress_record(struct pstore_record *record)
{
	if (!record->compressed)
		return;
	if (record->type != PSTORE_TYPE_DMESG) {
		pr_warn(PSTORE_PFX "ignored compressed record type %d\n", (int)record->type);
		return;
	}
	if (!big_oops_buf) {
		pr_err(PSTORE_PFX "no decompression method initialized!\n");
		return;
	}
}

constexpr int PSTORE_MAX_RECORDS = 65536;

void pstore_get_backend_records(struct pstore_info *psi, struct dentry *root, int quiet)
{
	int failed = 0;
	unsigned int stop_loop = PSTORE_MAX_RECORDS;
	if (!psi || !root)
		return;
	mutex_lock(&psi->read_mutex);
	if (psi->open && psi->open(psi))
		goto out;
	for (; stop_loop; stop_loop--) {
		struct pstore_record *record =
			(struct pstore_record *)kzalloc(sizeof(*record), GFP_KERNEL);
		if (!record) {
			pr_err(PSTORE_PFX "out of memory creating record\n");
			break;
		}
		pstore_record_init(record, psi);
		record->size = psi->read(record);
		if (record->size <= 0) {
			kfree(record->buf);
			kfree(record);
			break;
		}
		decompress_record(record);
		int rc = pstore_mkfile(root, record);
		if (rc) {
			kfree(record->buf);
			kfree(record);
			if (rc != -EEXIST || !quiet)
				failed++;
		}
	}
	if (psi->close)
		psi->close(psi);
out:
	mutex_unlock(&psi->read_mutex);
	if (failed)
		pr_warn(PSTORE_PFX "failed to create %d record(s) from '%s'\n", failed, psi->name);
	if (!stop_loop)
		pr_err(PSTORE_PFX "looping? Too many records seen from '%s'\n", psi->name);
}

struct pstore_info *pstore_backend(void) { return psinfo; }

static void pstore_choose_compression(void)
{
	zbackend = nullptr;
	for (const auto &z : zbackends)
		if (compress && !strcmp(compress, z.name))
			zbackend = &z;
}

static int __init pstore_init(void)
{
	pstore_choose_compression();
	timer_setup(&pstore_timer, pstore_timefunc, 0);
	allocate_buf_for_compression();
	int ret = pstore_init_fs();
	if (ret)
		free_buf_for_compression();
	return ret;
}
late_initcall(pstore_init);

module_param(backend, charp, 0444);
module_param(compress, charp, 0444);
module_param_named(update_ms, pstore_update_ms, int, 0600);
