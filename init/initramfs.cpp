/*
 * The initial RAM file system unpacker. populate_rootfs fills rootfs from the archive built into
 * the image and then from the boot loader's RAM disk. Each is a run of cpio "newc" archives,
 * plain or compressed, NUL padding between them. The unpacker is a byte-driven state machine so
 * that decompressors can feed it their output in pieces of any size: a header, a name or a link
 * target split across pieces is gathered in Collect.
 *
 * Everything here runs once, in process 1, during the initcall levels; nothing is re-entrant.
 */
#include <quarn/kernel.h>
#include <quarn/crash_core.h>
#include <quarn/ioport.h>
#include <quarn/init.h>
#include <quarn/initramfs.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/bootsteps.h>
#include <quarn/decompress/generic.h>
#include <quarn/jhash.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <asm/pgtable.h>

namespace {

/* The name takes ((namesize + 1) & ~3) + 2 bytes, so that header plus name end on a multiple of 4. */
constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3UL) + 2; }

constexpr unsigned long CPIO_HEADER_SIZE = 110;
constexpr unsigned long NAME_BUF_SIZE = N_ALIGN(PATH_MAX);
constexpr unsigned long SYMLINK_BUF_SIZE = N_ALIGN(PATH_MAX) + PATH_MAX + 1;

enum unpack_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

} // namespace

const struct initramfs_fs_ops *initramfs_fs = &initramfs_vfs_ops;
int do_retain_initrd;

static const char *message __initdata;
static long my_inptr __initdata;

static void __init error(const char *x)
{
	if (!message)
		message = x;
}

/* --- hard links ------------------------------------------------------------------------- */

/* One group of entries with the same inode, device and file type; sized to its name. */
struct link_record {
	int ino, minor, major;
	umode_t mode;
	struct link_record *next;
	char name[];
};

/*
 * Enough chains that an archive of many link candidates stays linear: with a few dozen chains,
 * 100,000 candidates cost billions of comparisons and stall start-up for minutes.
 */
constexpr unsigned int LINK_BUCKETS = 1024;
static struct link_record *link_table[LINK_BUCKETS] __initdata;

static unsigned int __init link_bucket(int major, int minor, int ino)
{
	return jhash_3words(ino, minor, major, 0) & (LINK_BUCKETS - 1);
}

static void __init free_links(void)
{
	for (auto &head : link_table) {
		while (head) {
			struct link_record *q = head;
			head = q->next;
			kfree(q);
		}
	}
}

/* --- the current entry ------------------------------------------------------------------ */

static unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
static umode_t mode __initdata;
static unsigned long body_len __initdata, name_len __initdata;
static uid_t uid __initdata;
static gid_t gid __initdata;
static u32 rdev __initdata;
static time64_t mtime __initdata;

/* Exactly 8 characters, upper or lower case; the value ends at the first non-hex character. */
static unsigned long __init parse_hex8(const char *s)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		char c = s[i];
		int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		v = (v << 4) | d;
	}
	return v;
}

static void __init parse_header(const char *s)
{
	unsigned long parsed[12];
	for (int i = 0; i < 12; i++)
		parsed[i] = parse_hex8(s + 6 + 8 * i);
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = (uid_t)parsed[2];
	gid = (gid_t)parsed[3];
	nlink = parsed[4];
	mtime = parsed[5];
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	/* major << 20 | minor, then the 32-bit "new" encoding. */
	u32 dev = (u32)((parsed[9] << 20) | parsed[10]);
	unsigned int dmaj = dev >> 20, dmin = dev & 0xfffff;
	rdev = (dmin & 0xff) | (dmaj << 8) | ((dmin & ~0xffU) << 12);
	name_len = parsed[11];
}

/* --- the state machine ------------------------------------------------------------------ */

static enum unpack_state state __initdata, next_state __initdata;
static char *victim __initdata;
static unsigned long byte_count __initdata;
static loff_t this_header __initdata, next_header __initdata;

static char *collected __initdata;
static unsigned long remains __initdata;
static char *collect __initdata;

static char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;

/* The regular file being written: its descriptor and name, and how its size was set. */
static int wfd __initdata = -1;
static char *vcollected __initdata;
static unsigned long file_written __initdata;
static bool file_reserved __initdata;

static inline void __init eat(unsigned long n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

/* Point collected at size bytes: in place when the chunk holds them, else gathered into buf. */
static void __init read_into(char *buf, unsigned long size, enum unpack_state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = Collect;
	}
}

static int __init do_start(void)
{
	read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
	return 0;
}

static int __init do_collect(void)
{
	unsigned long n = min(remains, byte_count);
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	remains -= n;
	if (remains)
		return 1;
	state = next_state;
	return 0;
}

static int __init do_header(void)
{
	if (!memcmp(collected, "070707", 6)) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3;
	state = SkipIt;
	/*
	 * A skipped entry ends at next_header: whatever came before must not decide where the
	 * machine goes next (a header gathered in Collect leaves GotHeader in next_state).
	 */
	next_state = Reset;
	if (name_len == 0 || name_len > PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), GotName);
	return 0;
}

static int __init do_skip(void)
{
	if (this_header + (loff_t)byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	eat(next_header - this_header);
	state = next_state;
	return 0;
}

static int __init do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error("broken padding");
	return 1;
}

/* Remove what is in the way of an entry of type fmode (0: anything at all). */
static void __init clean_path(const char *path, umode_t fmode)
{
	umode_t st_mode;
	if (initramfs_fs->lstat_mode(path, &st_mode))
		return;
	if ((st_mode ^ fmode) & S_IFMT) {
		if (S_ISDIR(st_mode))
			(void)initramfs_fs->rmdir(path);
		else
			(void)initramfs_fs->unlink(path);
	}
}

/*
 * For an entry with two or more links: link it to the first entry of its group if there is one
 * (1, or -1 when that fails), else record it as the first (0; -1 when no record can be made).
 */
static int __init maybe_link(void)
{
	if (nlink < 2)
		return 0;
	unsigned int h = link_bucket((int)major, (int)minor, (int)ino);
	for (struct link_record *p = link_table[h]; p; p = p->next) {
		if (p->ino != (int)ino || p->minor != (int)minor || p->major != (int)major)
			continue;
		if ((p->mode ^ mode) & S_IFMT)
			continue;
		clean_path(collected, 0);
		return initramfs_fs->link(p->name, collected) ? -1 : 1;
	}
	size_t n = strlen(collected) + 1;
	/* Sized to the name; a hostile archive's failure ends the unpack, it does not warn. */
	auto *q = (struct link_record *)kmalloc(sizeof(struct link_record) + n,
						GFP_KERNEL | __GFP_NOWARN);
	if (!q) {
		error("can't allocate link hash entry");
		return -1;
	}
	q->ino = (int)ino;
	q->minor = (int)minor;
	q->major = (int)major;
	q->mode = mode;
	memcpy(q->name, collected, n);
	q->next = link_table[h];
	link_table[h] = q;
	return 0;
}

/* --- directory times -------------------------------------------------------------------- */

struct dir_entry {
	struct list_head list;
	time64_t mtime;
	char name[];
};

static LIST_HEAD(dir_list);

static void __init dir_add(const char *name, time64_t t)
{
	size_t n = strlen(name) + 1;
	auto *de = (struct dir_entry *)kmalloc(sizeof(struct dir_entry) + n, GFP_KERNEL);
	if (!de)
		panic("can't allocate dir_entry buffer");
	memcpy(de->name, name, n);
	de->mtime = t;
	list_add(&de->list, &dir_list);
}

/* Directories get their times last: creating their contents changed them. Newest first. */
static void __init dir_utime(void)
{
	while (!list_empty(&dir_list)) {
		auto *de = list_first_entry(&dir_list, struct dir_entry, list);
		list_del(&de->list);
		(void)initramfs_fs->utime(de->name, de->mtime, true);
		kfree(de);
	}
}

/* --- entries ---------------------------------------------------------------------------- */

static int __init do_name(void)
{
	/* Archives may hold any number of entries; let others run between them. */
	cond_resched();
	state = SkipIt;
	next_state = Reset;
	/* The name must end in its NUL where namesize says; anything else is not a name. */
	if (collected[name_len - 1] != '\0')
		return 0;
	if (!strcmp(collected, "TRAILER!!!")) {
		free_links();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml < 0)
			return 0;
		int fd = initramfs_fs->open(collected, mode, ml != 1);
		if (fd < 0)
			return 0;
		wfd = fd;
		(void)initramfs_fs->fchown(wfd, uid, gid);
		(void)initramfs_fs->fchmod(wfd, mode);
		file_reserved = body_len && !initramfs_fs->ftruncate(wfd, body_len);
		file_written = 0;
		strscpy(vcollected, collected, NAME_BUF_SIZE);
		state = CopyFile;
	} else if (S_ISDIR(mode)) {
		(void)initramfs_fs->mkdir(collected, mode);
		(void)initramfs_fs->chown(collected, uid, gid, false);
		(void)initramfs_fs->chmod(collected, mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			(void)initramfs_fs->mknod(collected, mode, rdev);
			(void)initramfs_fs->chown(collected, uid, gid, false);
			(void)initramfs_fs->chmod(collected, mode);
			(void)initramfs_fs->utime(collected, mtime, false);
		}
	}
	return 0;
}

/* Write all of buf, retrying interrupted writes; the count written, or the error if none was. */
static long __init xwrite(int fd, const char *p, size_t count)
{
	long out = 0;
	while (count) {
		long rv = initramfs_fs->write(fd, p, count);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? out : rv;
		}
		if (rv == 0)
			break;
		p += rv;
		out += rv;
		count -= rv;
	}
	return out;
}

/*
 * Close the file being written. A body cut short (write error, archive ended) leaves the file
 * at the bytes it got rather than at the size reserved for the whole body.
 */
static void __init close_file(bool complete)
{
	if (wfd < 0)
		return;
	if (!complete && file_reserved)
		(void)initramfs_fs->ftruncate(wfd, file_written);
	(void)initramfs_fs->close(wfd);
	wfd = -1;
	(void)initramfs_fs->utime(vcollected, mtime, false);
}

static int __init write_body(unsigned long n)
{
	long w = xwrite(wfd, victim, n);
	if (w > 0)
		file_written += w;
	if (w != (long)n) {
		error("write error");
		return -1;
	}
	return 0;
}

static int __init do_copy(void)
{
	if (byte_count >= body_len) {
		bool ok = !write_body(body_len);
		close_file(ok);
		eat(body_len);
		state = SkipIt;
		return 0;
	}
	if (write_body(byte_count)) {
		close_file(false);
		state = SkipIt;
		return 1;
	}
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

static int __init do_symlink(void)
{
	state = SkipIt;
	next_state = Reset;
	if (collected[name_len - 1] != '\0')
		return 0;
	collected[N_ALIGN(name_len) + body_len] = '\0';
	clean_path(collected, 0);
	(void)initramfs_fs->symlink(collected + N_ALIGN(name_len), collected);
	(void)initramfs_fs->chown(collected, uid, gid, true);
	(void)initramfs_fs->utime(collected, mtime, true);
	return 0;
}

/* Indexed by unpack_state. */
static int (*const actions[])(void) = {
	do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(ARRAY_SIZE(actions) == Reset + 1);

static long __init write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;
	while (!actions[state]())
		;
	return len - byte_count;
}

/* The decompressors' output: more of the archive stream, possibly several archives. */
static long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = (char *)bufv;
	unsigned long orig_len = len;
	if (message)
		return -1;
	for (;;) {
		unsigned long written = write_buffer(buf, len);
		if (written >= len || message)
			break;
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			state = Reset;
		} else {
			error("junk within compressed archive");
		}
	}
	return orig_len;
}

static void __init unpack_compressed(char *buf, unsigned long len)
{
	static char msg_buf[64] __initdata;
	const char *compress_name;
	decompress_fn *decompress = decompress_method((unsigned char *)buf, len, &compress_name);

	pr_debug("Detected %s compressed data\n", compress_name);
	my_inptr = 0;
	if (decompress) {
		int res = decompress((unsigned char *)buf, len, nullptr, flush_buffer, nullptr,
				     &my_inptr, error);
		if (res)
			error("decompressor failed");
	} else if (compress_name) {
		if (!message) {
			snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
				 compress_name);
			message = msg_buf;
		}
	} else {
		error("invalid magic at start of compressed archive");
	}
	if (state != Reset)
		error("junk at the end of compressed archive");
	/* A decompressor that claims to have used nothing, or more than it had, did not work. */
	if (my_inptr <= 0 || (unsigned long)my_inptr > len)
		error("decompressor failed");
}

const char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL);
	name_buf = (char *)kmalloc(NAME_BUF_SIZE, GFP_KERNEL);
	vcollected = (char *)kmalloc(NAME_BUF_SIZE, GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf || !vcollected)
		panic("can't allocate buffers");

	state = Start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		loff_t saved_offset = this_header;
		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		unpack_compressed(buf, len);
		if (message)
			break;
		this_header = saved_offset + my_inptr;
		buf += my_inptr;
		len -= my_inptr;
	}
	/* Input that ends inside an entry is a truncated archive, not a finished one. */
	if (state != Reset && state != Start)
		error("truncated archive");

	close_file(false);
	free_links();
	dir_utime();
	kfree(header_buf);
	kfree(symlink_buf);
	kfree(name_buf);
	kfree(vcollected);
	header_buf = symlink_buf = name_buf = vcollected = nullptr;
	return message;
}

/*
 * The RAM disk's pages go back to the allocator, except where the crash-kernel reservation
 * lies over them: that part is cleared (the crash kernel must not see our archive) and kept.
 */
static void __init free_initrd_mem_outside_crashkernel(void)
{
	unsigned long crashk_start = (unsigned long)__va(crashk_res.start);
	unsigned long crashk_end = (unsigned long)__va(crashk_res.end);
	if (crashk_res.end && initrd_start < crashk_end && initrd_end > crashk_start) {
		memset((void *)initrd_start, 0, initrd_end - initrd_start);
		if (initrd_start < crashk_start)
			free_initrd_mem(initrd_start, crashk_start);
		if (initrd_end > crashk_end)
			free_initrd_mem(crashk_end, initrd_end);
		return;
	}
	free_initrd_mem(initrd_start, initrd_end);
}

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init populate_rootfs(void)
{
	const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
	if (err)
		panic("%s", err);
	if (initrd_start) {
		pr_info("Trying to unpack rootfs image as initramfs...\n");
		err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
		if (err)
			pr_emerg("Initramfs unpacking failed: %s\n", err);
		if (!do_retain_initrd)
			free_initrd_mem_outside_crashkernel();
		initrd_start = 0;
		initrd_end = 0;
	}
	/* Files written above are released before anything can execute them. */
	flush_delayed_fput();
	return 0;
}
rootfs_initcall(populate_rootfs);
