/*
 * Root device naming and mounting. When the initial RAM file system has no program to run,
 * prepare_namespace finds the root device named by "root=", mounts it on "/root" with the types
 * of "rootfstype=" (or every type that needs a device) and makes it the root of process 1.
 * All paths are relative to process 1's working directory, the root of rootfs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/root_dev.h>
#include <quarn/pending_init.h>
#include <quarn/fs.h>
#include <quarn/stat.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/gfp.h>
#include <quarn/timer.h>
#include <quarn/async.h>
#include <quarn/shmem_fs.h>
#include <asm/page_types.h>

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
u64 phys_initrd_start, phys_initrd_size;

u32 ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;
char saved_root_name[64];
int root_wait;
int real_root_dev;
bool is_tmpfs;

static char *root_device_name __initdata;
static int root_delay __initdata;
static char *root_fs_names __initdata;
static char *root_mount_data __initdata;
static int mount_initrd __initdata = 1;
static int rd_doload __initdata;

/* --- boot options ----------------------------------------------------------------------- */

static int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

static int __init load_ramdisk(char *str)
{
	rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char *str)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

/* "initrd=start,size": recorded only; this platform takes the RAM disk from the boot loader. */
static int __init early_initrd(char *p)
{
	char *endp;
	if (!p)
		return 0;
	u64 start = memparse(p, &endp);
	if (*endp == ',') {
		u64 size = memparse(endp + 1, nullptr);
		phys_initrd_start = start;
		phys_initrd_size = size;
	}
	return 0;
}
early_param("initrd", early_initrd);

/* --- device names ----------------------------------------------------------------------- */

/*
 * "PARTUUID=uuid[/PARTNROFF=n]". The text is checked fully; the partition itself would be found
 * among the registered disks' partition tables, and there are no disks on this system yet.
 */
static dev_t devt_from_partuuid(const char *uuid_str)
{
	const char *slash = strchr(uuid_str, '/');
	size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
	if (!len)
		goto bad;
	if (slash) {
		char *end;
		const char *p = slash + 1;
		if (strncmp(p, "PARTNROFF=", 10) || !p[10])
			goto bad;
		(void)simple_strtol(p + 10, &end, 10);
		if (end == p + 10 || *end)
			goto bad;
	}
	return 0;

bad:
	pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	if (root_wait)
		pr_err("Disabling rootwait; root= is invalid.\n");
	root_wait = 0;
	return 0;
}

/* "major:minor" or "major:minor:offset" with nothing after; false when the text is not that. */
static bool parse_major_minor(const char *name, dev_t *res)
{
	unsigned int maj, min, offset;
	char *p;
	maj = (unsigned int)simple_strtoul(name, &p, 10);
	if (p == name || *p != ':')
		return false;
	const char *q = p + 1;
	min = (unsigned int)simple_strtoul(q, &p, 10);
	if (p == q)
		return false;
	if (*p == ':') {
		q = p + 1;
		offset = (unsigned int)simple_strtoul(q, &p, 10);
		(void)offset;
		if (p == q)
			return false;
	}
	if (*p)
		return false;
	if (maj >= (1U << 12) || min >= (1U << 20))
		return false;
	*res = MKDEV(maj, min);
	return true;
}

dev_t name_to_dev_t(const char *name)
{
	char s[32];
	char *p;
	dev_t res = 0;
	int part;

	if (!strncmp(name, "PARTUUID=", 9))
		return devt_from_partuuid(name + 9);
	if (!strncmp(name, "PARTLABEL=", 10))
		return 0; /* no partition tables without disks */

	if (strncmp(name, "/dev/", 5)) {
		if (parse_major_minor(name, &res))
			return res;
		unsigned long v = simple_strtoul(name, &p, 16);
		if (*p || p == name || v > 0xffffffffUL)
			return 0;
		return new_decode_dev((u32)v);
	}

	name += 5;
	if (!strcmp(name, "nfs"))
		return Root_NFS;
	if (!strcmp(name, "ram"))
		return Root_RAM0;

	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	/* A partition whose disk is known but whose partitions may not be read yet. */
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;

	/* "nvme0n1p2" style: the disk name ends in a digit followed by "p". */
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

/* --- mounting --------------------------------------------------------------------------- */

/* Replace name by a block-device node for dev. */
static int __init create_dev(const char *name, dev_t dev)
{
	(void)do_unlinkat(AT_FDCWD, getname_kernel(name));
	return (int)do_mknodat(AT_FDCWD, name, S_IFBLK | 0600, new_encode_dev(dev));
}

static void __init create_root_node(void)
{
	int err = create_dev("/dev/root", ROOT_DEV);
	if (err < 0)
		pr_emerg("Failed to create /dev/root: %d\n", err);
}

/* Every registered type that needs a device, one per NUL-terminated entry; an empty one ends. */
static void __init get_fs_names(char *page)
{
	char *s = page;
	if (root_fs_names) {
		strscpy(page, root_fs_names, PAGE_SIZE - 1);
		for (; *s; s++)
			if (*s == ',')
				*s = '\0';
		s[1] = '\0';
		return;
	}
	int len = get_filesystem_list(page);
	if (len < 0)
		len = 0;
	/* Room for the two terminators. */
	if (len > (int)PAGE_SIZE - 2)
		len = PAGE_SIZE - 2;
	page[len] = '\0';
	char *out = page;
	for (char *line = page; *line;) {
		char *nl = strchr(line, '\n');
		char *next = nl ? nl + 1 : line + strlen(line);
		if (nl)
			*nl = '\0';
		/* Types without a device come as "nodev\tname", the others as "\tname". */
		if (isspace(*line)) {
			while (isspace(*line))
				line++;
			size_t n = strlen(line);
			memmove(out, line, n + 1);
			out += n + 1;
		}
		line = next;
	}
	*out = '\0';
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	int err = (int)ksys_mount(name, "/root", fs, flags, data);
	if (err)
		return err;
	(void)ksys_chdir("/root");
	struct kstat st;
	if (!vfs_statx(AT_FDCWD, ".", 0, &st, STATX_BASIC_STATS))
		ROOT_DEV = st.dev;
	pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
		(flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	return 0;
}

void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL);
	char b[32];
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
	get_fs_names(fs_names);
retry:
	for (char *p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_mount_data);
		switch (err) {
		case 0:
			free_page((unsigned long)fs_names);
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		__bdevname(ROOT_DEV, b);
		pr_err("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b,
		       err);
		pr_err("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & MS_RDONLY)) {
		flags |= MS_RDONLY;
		goto retry;
	}
	pr_err("List of all partitions:\n");
	printk_all_partitions();
	pr_err("No filesystem could mount root, tried: ");
	for (char *p = fs_names; *p; p += strlen(p) + 1)
		pr_cont(" %s", p);
	pr_cont("\n");
	panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
}

void __init mount_root(void)
{
	create_root_node();
	mount_block_root("/dev/root", root_mountflags);
}

bool __init initrd_load(void)
{
	if (mount_initrd)
		(void)create_dev("/dev/ram", Root_RAM0);
	(void)do_unlinkat(AT_FDCWD, getname_kernel("/initrd.image"));
	return false;
}

void __init prepare_namespace(void)
{
	if (root_delay) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay);
		ssleep(root_delay);
	}
	wait_for_device_probe();

	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (!strncmp(root_device_name, "/dev/", 5))
			root_device_name += 5;
	}

	if (initrd_load())
		goto out;

	if (!ROOT_DEV && root_wait) {
		pr_info("Waiting for root device %s...\n", saved_root_name);
		while (driver_probe_done() != 0 || !(ROOT_DEV = name_to_dev_t(saved_root_name)))
			msleep(5);
		async_synchronize_full();
	}

	mount_root();
out:
	(void)devtmpfs_mount();
	(void)ksys_mount(".", "/", nullptr, MS_MOVE, nullptr);
	(void)ksys_chroot(".");
	create_root_node();
}

void __init init_rootfs(void)
{
	if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs")))
		is_tmpfs = true;
}

/* The first root is a tmpfs when init_rootfs chose it, a ramfs otherwise. */
int rootfs_init_fs_context(struct fs_context *fc)
{
	if (is_tmpfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}
