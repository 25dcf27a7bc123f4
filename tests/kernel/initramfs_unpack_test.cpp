/*
 * The initramfs unpacker against a recording file system: every call it makes becomes one line
 * of a log, so that the same archive fed plain and through each decompressor (whose output
 * pieces split headers, names and link targets anywhere) must give the same log, and hostile
 * archives show exactly what was made and what was refused. The archives are made at build time
 * by tools/gen-initramfs-tests.py with the host's compressors.
 */
#include <quarn/ktest.h>
#include <quarn/initramfs.h>
#include <quarn/crc32.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/fs.h>

struct initramfs_testvec {
	const char *name;
	const unsigned char *data;
	unsigned long size;
};
extern "C" const initramfs_testvec initramfs_testdata_table[];

namespace {

const initramfs_testvec *blob(const char *name)
{
	for (const initramfs_testvec *v = initramfs_testdata_table; v->name; v++)
		if (!strcmp(v->name, name))
			return v;
	return nullptr;
}

constexpr int MAX_NODES = 1024;
constexpr int MAX_FDS = 8;
constexpr int FD_BASE = 3;
constexpr size_t LOG_SIZE = 1 << 20;

/* What a name leads to; hard links share one. */
struct finode {
	umode_t mode;
	loff_t size;
	u32 crc; /* of the bytes written since the last truncation to 0 */
};

struct fnode {
	char *name;
	int ino;
};

/* The recording file system: names, inodes, open descriptors and the call log. */
struct fake_fs {
	fnode nodes[MAX_NODES];
	finode inodes[MAX_NODES];
	int nr_nodes, nr_inodes;
	int fd_node[MAX_FDS];
	loff_t fd_pos[MAX_FDS];
	int open_fds;
	char *log;
	size_t log_len;
	bool overflow;
};

fake_fs *fk;

__printf(1, 2) void note(const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	size_t room = LOG_SIZE - fk->log_len;
	int n = vsnprintf(fk->log + fk->log_len, room, fmt, a);
	va_end(a);
	if ((size_t)n + 2 >= room) {
		fk->overflow = true;
		return;
	}
	fk->log_len += n;
	fk->log[fk->log_len++] = '\n';
	fk->log[fk->log_len] = '\0';
}

/* Long names are logged by length and first character, so log lines stay short. */
const char *shown(const char *name, char *buf, size_t n)
{
	size_t len = strlen(name);
	if (len <= 64)
		return name;
	snprintf(buf, n, "<%zu x %c>", len, name[0]);
	return buf;
}

int find(const char *name)
{
	for (int i = 0; i < fk->nr_nodes; i++)
		if (fk->nodes[i].name && !strcmp(fk->nodes[i].name, name))
			return i;
	return -1;
}

/* A new name for inode ino, or for a new inode of mode when ino < 0. */
int add(const char *name, umode_t mode, int ino = -1)
{
	if (fk->nr_nodes == MAX_NODES || fk->nr_inodes == MAX_NODES)
		return -ENOSPC;
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (ino < 0) {
		ino = fk->nr_inodes++;
		fk->inodes[ino] = { mode, 0, 0 };
	}
	fk->nodes[fk->nr_nodes] = { copy, ino };
	return fk->nr_nodes++;
}

finode *inode_of(int i)
{
	return &fk->inodes[fk->nodes[i].ino];
}

void drop(int i)
{
	kfree(fk->nodes[i].name);
	fk->nodes[i].name = nullptr;
}

bool refused(const char *name)
{
	return !strncmp(name, "fail", 4);
}

fnode *fd_to_node(int fd)
{
	if (fd < FD_BASE || fd >= FD_BASE + MAX_FDS || fk->fd_node[fd - FD_BASE] < 0)
		return nullptr;
	return &fk->nodes[fk->fd_node[fd - FD_BASE]];
}

finode *fd_to_inode(int fd)
{
	fnode *n = fd_to_node(fd);
	return n ? &fk->inodes[n->ino] : nullptr;
}

int f_lstat_mode(const char *name, umode_t *mode)
{
	int i = find(name);
	if (i < 0)
		return -ENOENT;
	*mode = inode_of(i)->mode;
	return 0;
}

int f_unlink(const char *name)
{
	char b[32];
	int i = find(name);
	if (i < 0 || S_ISDIR(inode_of(i)->mode))
		return i < 0 ? -ENOENT : -EISDIR;
	note("unlink %s", shown(name, b, sizeof(b)));
	drop(i);
	return 0;
}

int f_rmdir(const char *name)
{
	char b[32];
	int i = find(name);
	if (i < 0 || !S_ISDIR(inode_of(i)->mode))
		return i < 0 ? -ENOENT : -ENOTDIR;
	note("rmdir %s", shown(name, b, sizeof(b)));
	drop(i);
	return 0;
}

int f_link(const char *oldname, const char *newname)
{
	char b[32], c[32];
	int i = find(oldname);
	if (i < 0 || find(newname) >= 0) {
		note("link-fail %s %s", shown(oldname, b, sizeof(b)), shown(newname, c, sizeof(c)));
		return i < 0 ? -ENOENT : -EEXIST;
	}
	note("link %s %s", shown(oldname, b, sizeof(b)), shown(newname, c, sizeof(c)));
	return add(newname, 0, fk->nodes[i].ino) < 0 ? -ENOMEM : 0;
}

int f_open(const char *name, umode_t mode, bool truncate)
{
	char b[32];
	if (refused(name)) {
		note("open-fail %s", shown(name, b, sizeof(b)));
		return -EACCES;
	}
	int slot = 0;
	while (slot < MAX_FDS && fk->fd_node[slot] >= 0)
		slot++;
	if (slot == MAX_FDS)
		return -EMFILE;
	int i = find(name);
	if (i < 0)
		i = add(name, mode);
	if (i < 0)
		return i;
	if (truncate) {
		inode_of(i)->size = 0;
		inode_of(i)->crc = 0;
	}
	note("open %s %o %s", shown(name, b, sizeof(b)), mode, truncate ? "trunc" : "keep");
	fk->fd_node[slot] = i;
	fk->fd_pos[slot] = 0;
	fk->open_fds++;
	return FD_BASE + slot;
}

long f_write(int fd, const void *buf, size_t len)
{
	finode *n = fd_to_inode(fd);
	if (!n)
		return -EBADF;
	n->crc = crc32_le(n->crc, (const unsigned char *)buf, len);
	fk->fd_pos[fd - FD_BASE] += len;
	n->size = max(n->size, fk->fd_pos[fd - FD_BASE]);
	return len;
}

int f_close(int fd)
{
	char b[32];
	fnode *n = fd_to_node(fd);
	if (!n)
		return -EBADF;
	note("close %s size %lld crc %08x", shown(n->name, b, sizeof(b)), fk->inodes[n->ino].size,
	     fk->inodes[n->ino].crc);
	fk->fd_node[fd - FD_BASE] = -1;
	fk->open_fds--;
	return 0;
}

int f_fchown(int fd, uid_t uid, gid_t gid)
{
	char b[32];
	fnode *n = fd_to_node(fd);
	if (!n)
		return -EBADF;
	note("fchown %s %u %u", shown(n->name, b, sizeof(b)), uid, gid);
	return 0;
}

int f_fchmod(int fd, umode_t mode)
{
	char b[32];
	fnode *n = fd_to_node(fd);
	if (!n)
		return -EBADF;
	note("fchmod %s %o", shown(n->name, b, sizeof(b)), mode);
	return 0;
}

int f_ftruncate(int fd, loff_t length)
{
	char b[32];
	fnode *n = fd_to_node(fd);
	if (!n)
		return -EBADF;
	note("ftruncate %s %lld", shown(n->name, b, sizeof(b)), length);
	fk->inodes[n->ino].size = length;
	return 0;
}

int f_mkdir(const char *name, umode_t mode)
{
	char b[32];
	if (refused(name) || find(name) >= 0)
		return refused(name) ? -EACCES : -EEXIST;
	note("mkdir %s %o", shown(name, b, sizeof(b)), mode);
	return add(name, S_IFDIR | (mode & 07777)) < 0 ? -ENOMEM : 0;
}

int f_mknod(const char *name, umode_t mode, u32 dev)
{
	char b[32];
	if (find(name) >= 0)
		return -EEXIST;
	note("mknod %s %o %08x", shown(name, b, sizeof(b)), mode, dev);
	return add(name, mode) < 0 ? -ENOMEM : 0;
}

int f_symlink(const char *target, const char *name)
{
	char b[32], c[32];
	if (find(name) >= 0)
		return -EEXIST;
	note("symlink %s -> %s", shown(name, b, sizeof(b)), shown(target, c, sizeof(c)));
	return add(name, S_IFLNK | 0777) < 0 ? -ENOMEM : 0;
}

int f_chown(const char *name, uid_t uid, gid_t gid, bool nofollow)
{
	char b[32];
	note("chown %s %u %u %d", shown(name, b, sizeof(b)), uid, gid, nofollow);
	return find(name) < 0 ? -ENOENT : 0;
}

int f_chmod(const char *name, umode_t mode)
{
	char b[32];
	note("chmod %s %o", shown(name, b, sizeof(b)), mode);
	return find(name) < 0 ? -ENOENT : 0;
}

int f_utime(const char *name, time64_t mtime, bool nofollow)
{
	char b[32];
	note("utime %s %lld %d", shown(name, b, sizeof(b)), (long long)mtime, nofollow);
	return find(name) < 0 ? -ENOENT : 0;
}

const initramfs_fs_ops fake_ops = {
	.lstat_mode = f_lstat_mode,
	.unlink = f_unlink,
	.rmdir = f_rmdir,
	.link = f_link,
	.open = f_open,
	.write = f_write,
	.close = f_close,
	.fchown = f_fchown,
	.fchmod = f_fchmod,
	.ftruncate = f_ftruncate,
	.mkdir = f_mkdir,
	.mknod = f_mknod,
	.symlink = f_symlink,
	.chown = f_chown,
	.chmod = f_chmod,
	.utime = f_utime,
};

void fake_reset(void)
{
	for (int i = 0; i < fk->nr_nodes; i++)
		kfree(fk->nodes[i].name);
	fk->nr_nodes = 0;
	fk->nr_inodes = 0;
	for (int &f : fk->fd_node)
		f = -1;
	fk->open_fds = 0;
	fk->log_len = 0;
	fk->log[0] = '\0';
	fk->overflow = false;
}

bool fake_begin(struct ktest *t)
{
	fk = (fake_fs *)vzalloc(sizeof(fake_fs));
	if (fk)
		fk->log = (char *)vmalloc(LOG_SIZE);
	if (!fk || !fk->log) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the recording file system");
		if (fk)
			vfree(fk);
		fk = nullptr;
		return false;
	}
	fake_reset();
	return true;
}

void fake_end(void)
{
	fake_reset();
	vfree(fk->log);
	vfree(fk);
	fk = nullptr;
}

/* Unpack a blob on the recording file system; its message, or "" on success. */
const char *unpack(struct ktest *t, const char *name)
{
	const initramfs_testvec *v = blob(name);
	if (!v) {
		ktest_fail(t, __FILE__, __LINE__, "no test archive %s", name);
		return "(missing archive)";
	}
	fake_reset();
	const initramfs_fs_ops *saved = initramfs_fs;
	initramfs_fs = &fake_ops;
	const char *msg = unpack_to_rootfs(const_cast<char *>((const char *)v->data), v->size);
	initramfs_fs = saved;
	if (fk->overflow)
		ktest_fail(t, __FILE__, __LINE__, "%s: the call log overflowed", name);
	if (fk->open_fds)
		ktest_fail(t, __FILE__, __LINE__, "%s: %d file(s) left open", name, fk->open_fds);
	return msg ? msg : "";
}

/* Whether line is one whole line of the log at or after *pos; *pos moves past it. */
bool has_line_from(const char *log, size_t *pos, const char *line)
{
	size_t n = strlen(line);
	for (const char *p = log + *pos; (p = strstr(p, line)); p++) {
		if ((p == log || p[-1] == '\n') && p[n] == '\n') {
			*pos = p + n - log;
			return true;
		}
	}
	return false;
}

bool has_line(const char *line)
{
	size_t pos = 0;
	return has_line_from(fk->log, &pos, line);
}

/* Every line, in this order (others may come between). */
void expect_lines(struct ktest *t, const char *what, const char *const *lines, size_t n)
{
	size_t pos = 0;
	for (size_t i = 0; i < n; i++)
		if (!has_line_from(fk->log, &pos, lines[i]))
			ktest_fail(t, __FILE__, __LINE__, "%s: no line \"%s\" in order", what, lines[i]);
}

void expect_absent(struct ktest *t, const char *what, const char *text)
{
	if (strstr(fk->log, text))
		ktest_fail(t, __FILE__, __LINE__, "%s: unexpected \"%s\" in the calls", what, text);
}

u32 crc_of(const char *s)
{
	return crc32_le(0, (const unsigned char *)s, strlen(s));
}

} // namespace

/* Every kind of entry reaches the file system with its mode, owner, device and time. */
static void initramfs_rich_entries(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KEXPECT_STREQ(t, unpack(t, "rich"), "");
	char close_file[64], close_hard[64];
	snprintf(close_file, sizeof(close_file), "close r/file size 17 crc %08x",
		 crc_of("hello, initramfs\n"));
	snprintf(close_hard, sizeof(close_hard), "close r/hard2 size 11 crc %08x",
		 crc_of("shared body"));
	const char *const lines[] = {
		"mkdir r 40750",
		"chown r 12 34 0",
		"chmod r 40750",
		"open r/file 100640 trunc",
		"fchown r/file 5 6",
		"fchmod r/file 100640",
		"ftruncate r/file 17",
		close_file,
		"utime r/file 2222222 0",
		"symlink r/link -> file",
		"chown r/link 7 8 1",
		"utime r/link 3333333 1",
		"mknod r/chr 20620 00000440", /* 4:64 */
		"chown r/chr 1 5 0",
		"chmod r/chr 20620",
		"utime r/chr 4444444 0",
		"mknod r/blk 60660 00000801", /* 8:1 */
		"mknod r/fifo 10644 00000000",
		"mknod r/sock 140755 00000000",
		"open r/hard1 100600 trunc",
		/* The second member links to the first; the file is not truncated. */
		"link r/hard1 r/hard2",
		"open r/hard2 100600 keep",
		close_hard,
		"ftruncate r/big 40000",
		"close r/big size 40000 crc a43db220", /* the generator's pseudo-random body */
		"symlink r/many/l140 -> f140",
		"open r/many/f149 100644 trunc",
		/* Directory times last, newest directory first. */
		"utime r/many 8888888 1",
		"utime r 1111111 1",
	};
	expect_lines(t, "rich", lines, ARRAY_SIZE(lines));
	expect_absent(t, "rich", "skipped");
	expect_absent(t, "rich", "ftruncate r/hard2");
	fake_end();
}

/*
 * Each decompressor delivers the archive in pieces of its own size (xz 4 KiB, gzip 32 KiB, ...):
 * headers, names, link targets and skipped bodies straddle pieces, and the calls must be those
 * of the plain archive, call for call.
 */
static void initramfs_compressed_same_as_plain(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KASSERT_STREQ(t, unpack(t, "rich"), "");
	char *plain = (char *)vmalloc(fk->log_len + 1);
	KASSERT_TRUE(t, plain);
	memcpy(plain, fk->log, fk->log_len + 1);
	static const char *const methods[] = { "rich.gzip", "rich.bzip2", "rich.lzma",
					       "rich.xz",   "rich.lzo",   "rich.lz4" };
	for (const char *m : methods) {
		const char *msg = unpack(t, m);
		if (*msg) {
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\"", m, msg);
			continue;
		}
		if (strcmp(plain, fk->log)) {
			size_t i = 0;
			while (plain[i] && plain[i] == fk->log[i])
				i++;
			ktest_fail(t, __FILE__, __LINE__, "%s: calls differ from the plain archive's at byte %zu: \"%.60s\" vs \"%.60s\"",
				   m, i, plain + i, fk->log + i);
		}
	}
	vfree(plain);
	fake_end();
}

/* A plain archive, NUL padding, then gzip and xz members: all three are unpacked. */
static void initramfs_concatenated_members(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KEXPECT_STREQ(t, unpack(t, "concat"), "");
	const char *const lines[] = { "open c1 100644 trunc", "open c2 100644 trunc",
				      "open c3 100644 trunc" };
	expect_lines(t, "concat", lines, ARRAY_SIZE(lines));
	fake_end();
}

/* Bad archives stop with their message, and no file is left open (checked by unpack). */
static void initramfs_error_messages(struct ktest *t)
{
	static const struct {
		const char *archive;
		const char *message;
	} cases[] = {
		{ "old-format", "incorrect cpio method used: use -H newc option" },
		{ "no-magic", "no cpio magic" },
		{ "bad-magic", "invalid magic at start of compressed archive" },
		{ "zstd", "invalid magic at start of compressed archive" },
		{ "lz4frame", "invalid magic at start of compressed archive" },
		{ "broken-padding", "broken padding" },
		{ "trunc-body", "truncated archive" },
		{ "trunc-header", "truncated archive" },
		{ "gzip-half", "read error" },
		/* gzip counts an 8-byte trailer that is not there: more input than exists. */
		{ "gzip-no-trailer", "decompressor failed" },
		{ "gzip-cut-archive", "junk at the end of compressed archive" },
		{ "gzip-junk-within", "junk within compressed archive" },
		{ "xz-corrupt", "XZ-compressed data is corrupt" },
	};
	if (!fake_begin(t))
		return;
	for (const auto &c : cases) {
		const char *msg = unpack(t, c.archive);
		if (strcmp(msg, c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", c.archive, msg,
				   c.message);
	}
	fake_end();
}

/*
 * An archive that ends inside a body: the file is closed, and cut back to what it got instead
 * of keeping the 4 GiB its header announced.
 */
static void initramfs_truncated_file_closed(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KEXPECT_STREQ(t, unpack(t, "trunc-body"), "truncated archive");
	char y100[101], closed[64], whole[64];
	memset(y100, 'y', 100);
	y100[100] = '\0';
	snprintf(closed, sizeof(closed), "close trunc-huge size 100 crc %08x", crc_of(y100));
	snprintf(whole, sizeof(whole), "close trunc-ok size 5 crc %08x", crc_of("whole"));
	const char *const lines[] = {
		whole,
		"open trunc-huge 100644 trunc",
		"ftruncate trunc-huge 4294967295",
		"ftruncate trunc-huge 100",
		closed,
	};
	expect_lines(t, "trunc-body", lines, ARRAY_SIZE(lines));

	/* Cut inside a compressed archive's body: the same. */
	KEXPECT_STREQ(t, unpack(t, "gzip-cut-archive"), "junk at the end of compressed archive");
	KEXPECT_TRUE(t, has_line("ftruncate r/big 40000"));
	expect_absent(t, "gzip-cut-archive", "close r/big size 40000");
	fake_end();
}

/*
 * Names without their NUL, name sizes of 0 and past 4,096, link targets past 4,096, device
 * numbers of every width, link groups whose first member failed, and paths that try to leave
 * the root: refused entries leave no call, and what follows each is unpacked.
 */
static void initramfs_hostile_entries(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KEXPECT_STREQ(t, unpack(t, "hostile"), "");
	char same[64];
	snprintf(same, sizeof(same), "close same size 1 crc %08x", crc_of("9"));
	const char *const lines[] = {
		"open after-nonul 100644 trunc",
		"open after-zero 100644 trunc",
		"open after-huge-name 100644 trunc",
		"open <4095 x L> 100644 trunc",
		"symlink target4096 -> <4096 x t>",
		"open after-targets 100644 trunc",
		"mknod dev-max 20600 ffffffff",
		"mknod dev-wide 60600 123abc45", /* 0xabc:0x12345 */
		"open-fail fail-first",
		"link-fail fail-first linked-to-missing",
		"open g1 100644 trunc",
		"link g1 g2",
		"link g1 g3",
		"mknod g-fifo 10644 00000000",
		"open ../../escape 100644 trunc",
		"open /absolute 100644 trunc",
		"open dup//slashes 100644 trunc",
		"mkdir was-dir 40755",
		"rmdir was-dir",
		"open was-dir 100644 trunc",
		"open same 100644 trunc",
		"open same 100644 trunc",
		same,
	};
	expect_lines(t, "hostile", lines, ARRAY_SIZE(lines));
	expect_absent(t, "hostile", " nonul");
	expect_absent(t, "hostile", "nonulX");
	expect_absent(t, "hostile", "4096 x M");
	expect_absent(t, "hostile", "4096 x y");
	expect_absent(t, "hostile", "target4097");
	expect_absent(t, "hostile", "open linked-to-missing");
	fake_end();
}

/*
 * Link records of groups whose other members never came, in an archive without a trailer, end
 * with the run: a later run (the RAM disk after the built-in archive) must not link its entries
 * to names of an earlier one.
 */
static void initramfs_link_records_end_with_run(struct ktest *t)
{
	if (!fake_begin(t))
		return;
	KEXPECT_STREQ(t, unpack(t, "links-no-trailer"), "");
	KEXPECT_TRUE(t, has_line("open lk0899 100644 trunc"));
	KEXPECT_STREQ(t, unpack(t, "links-no-trailer"), "");
	expect_absent(t, "second run", "link");
	KEXPECT_TRUE(t, has_line("open lk0000 100644 trunc"));
	fake_end();
}

KTEST_SUITE(initramfs_unpack, KTEST_CASE(initramfs_rich_entries),
	    KTEST_CASE(initramfs_compressed_same_as_plain), KTEST_CASE(initramfs_concatenated_members),
	    KTEST_CASE(initramfs_error_messages), KTEST_CASE(initramfs_truncated_file_closed),
	    KTEST_CASE(initramfs_hostile_entries), KTEST_CASE(initramfs_link_records_end_with_run));
