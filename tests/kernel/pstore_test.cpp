/*
 * The persistent store with the test image's in-memory back end: registration rules, an oops
 * dump split into parts with their headers, the records as files of the pstore file system,
 * erase on unlink, and the mount option.
 */
#include <quarn/ktest.h>
#include <quarn/pstore.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/kmsg_dump.h>

namespace {

constexpr int RAM_RECORDS = 8;

/* The test image's back end: records kept in memory, erase supported when asked. */
struct ram_store {
	char bufs[RAM_RECORDS][4096];
	ssize_t sizes[RAM_RECORDS];
	unsigned int parts[RAM_RECORDS];
	bool live[RAM_RECORDS];
	int next_read;
	int erased;
};

ram_store *ram;
char ram_buf[4096];

ssize_t ram_read(struct pstore_record *record)
{
	while (ram->next_read < RAM_RECORDS && !ram->live[ram->next_read])
		ram->next_read++;
	if (ram->next_read >= RAM_RECORDS)
		return 0;
	int i = ram->next_read++;
	record->type = PSTORE_TYPE_DMESG;
	record->id = (u64)i;
	record->part = ram->parts[i];
	record->buf = (char *)kmemdup(ram->bufs[i], (size_t)ram->sizes[i], GFP_KERNEL);
	return record->buf ? ram->sizes[i] : -ENOMEM;
}

int ram_open(struct pstore_info *psi)
{
	ram->next_read = 0;
	return 0;
}

int ram_write(struct pstore_record *record)
{
	for (int i = 0; i < RAM_RECORDS; i++) {
		if (ram->live[i])
			continue;
		memcpy(ram->bufs[i], record->buf, (size_t)record->size);
		ram->sizes[i] = record->size;
		ram->parts[i] = record->part;
		ram->live[i] = true;
		return 0;
	}
	return -ENOSPC;
}

int ram_erase(struct pstore_record *record)
{
	if (record->id < RAM_RECORDS) {
		ram->live[record->id] = false;
		ram->erased++;
	}
	return 0;
}

struct pstore_info ram_info;

struct vfsmount *mount_pstore(const char *options)
{
	struct file_system_type *type = get_fs_type("pstore");
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	return vfs_kern_mount(type, 0, "pstore", (void *)options);
}

/* The size of a record file, or the lookup's error. */
long file_size(struct vfsmount *mnt, const char *name)
{
	struct dentry *root = mnt->mnt_root;
	inode_lock(d_inode(root));
	struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
	inode_unlock(d_inode(root));
	if (IS_ERR(d))
		return PTR_ERR(d);
	long r = d_inode(d) ? (long)d_inode(d)->i_size : -ENOENT;
	dput(d);
	return r;
}

} // namespace

static void pstore_registration(struct ktest *t)
{
	static struct pstore_info bad = {};
	bad.name = "bad";
	KEXPECT_EQ(t, pstore_register(&bad), -EINVAL);
	bad.flags = PSTORE_FLAGS_DMESG;
	KEXPECT_EQ(t, pstore_register(&bad), -EINVAL);
	KEXPECT_STREQ(t, pstore_type_to_name(PSTORE_TYPE_FTRACE), "ftrace");
	KEXPECT_EQ(t, (int)pstore_name_to_type("pmsg"), (int)PSTORE_TYPE_PMSG);
	KEXPECT_EQ(t, (int)pstore_name_to_type("nothing"), (int)PSTORE_TYPE_MAX);
}

static void pstore_dump_and_files(struct ktest *t)
{
	ram = (ram_store *)kzalloc(sizeof(*ram), GFP_KERNEL);
	KASSERT_TRUE(t, ram != nullptr);
	ram_info.name = "ramtest";
	ram_info.buf = ram_buf;
	ram_info.bufsize = sizeof(ram_buf);
	ram_info.flags = PSTORE_FLAGS_DMESG;
	ram_info.open = ram_open;
	ram_info.read = ram_read;
	ram_info.write = ram_write;
	ram_info.erase = ram_erase;
	KASSERT_EQ(t, pstore_register(&ram_info), 0);
	/* Only one back end at a time. */
	static struct pstore_info second = {};
	second.name = "ramtest";
	second.flags = PSTORE_FLAGS_DMESG;
	second.read = ram_read;
	second.write = ram_write;
	KEXPECT_EQ(t, pstore_register(&second), -EBUSY);

	/* Enough log for several parts: each part holds at most a buffer's worth. */
	for (int i = 0; i < 200; i++)
		pr_info("pstore ktest filler line %03d: the quick brown fox jumps over the lazy dog\n", i);
	pstore_set_kmsg_bytes(10240);
	kmsg_dump(KMSG_DUMP_OOPS);
	int parts = 0;
	ssize_t total = 0;
	for (int i = 0; i < RAM_RECORDS; i++) {
		if (!ram->live[i])
			continue;
		parts++;
		total += ram->sizes[i];
		char head[32];
		snprintf(head, sizeof(head), "Oops#1 Part%u\n", ram->parts[i]);
		KEXPECT_TRUE(t, !strncmp(ram->bufs[i], head, strlen(head)));
	}
	/* Parts of nearly 4096 bytes until 10240 are written: three. */
	KEXPECT_EQ(t, parts, 3);
	KEXPECT_TRUE(t, total >= 10240);
	/* Part 1 holds the newest lines. */
	KEXPECT_TRUE(t, strstr(ram->bufs[0], "filler line 199") != nullptr);

	struct vfsmount *mnt = mount_pstore("kmsg_bytes=zz,other");
	KASSERT_TRUE(t, !IS_ERR(mnt));
	KEXPECT_TRUE(t, pstore_is_mounted());
	KEXPECT_EQ(t, pstore_kmsg_bytes(), 10240ul);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-0"), (long)ram->sizes[0]);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-2"), (long)ram->sizes[2]);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-3"), -ENOENT);
	KEXPECT_EQ(t, (int)(d_inode(mnt->mnt_root)->i_mode & 07777), 0750);
	/* A second read pass adds nothing. */
	pstore_get_records(1);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-1"), (long)ram->sizes[1]);

	/* Deleting a file erases its record. */
	struct dentry *root = mnt->mnt_root;
	inode_lock_nested(d_inode(root), 0);
	struct dentry *d = lookup_one_len("dmesg-ramtest-1", root, 15);
	KASSERT_TRUE(t, !IS_ERR(d));
	KEXPECT_EQ(t, vfs_unlink(d_inode(root), d, nullptr), 0);
	dput(d);
	inode_unlock(d_inode(root));
	KEXPECT_EQ(t, ram->erased, 1);
	KEXPECT_FALSE(t, ram->live[1]);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-1"), -ENOENT);
	kern_unmount(mnt);
	/* A new mount reads the remaining records again. */
	mnt = mount_pstore("kmsg_bytes=20000");
	KASSERT_TRUE(t, !IS_ERR(mnt));
	KEXPECT_EQ(t, pstore_kmsg_bytes(), 20000ul);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-0"), (long)ram->sizes[0]);
	KEXPECT_EQ(t, file_size(mnt, "dmesg-ramtest-1"), -ENOENT);
	kern_unmount(mnt);
	KEXPECT_FALSE(t, pstore_is_mounted());
	pstore_set_kmsg_bytes(10240);
	pstore_unregister(&ram_info);
	kfree(ram);
	ram = nullptr;
}

KTEST_SUITE(pstore, KTEST_CASE(pstore_registration), KTEST_CASE(pstore_dump_and_files));
