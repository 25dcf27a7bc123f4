/*
 * /sys/kernel/boot_params: the boot loader's parameter page as the kernel saved it, and the
 * chain of setup-data records, read from memory each time a file is read.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/kstrtox.h>
#include <quarn/mmzone.h>
#include <asm/bootparam.h>
#include <asm/page_types.h>

extern struct boot_params boot_params;

/* The direct mapping of [phys, phys + len) when it is all RAM the kernel maps, else null. */
static void *setup_data_map(u64 phys, u64 len)
{
	if (!len || phys + len < phys)
		return nullptr;
	for (u64 pfn = phys >> PAGE_SHIFT; pfn <= (phys + len - 1) >> PAGE_SHIFT; pfn++)
		if (!pfn_valid((unsigned long)pfn))
			return nullptr;
	return __va(phys);
}

static ssize_t version_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", boot_params.hdr.version);
}

static struct kobj_attribute boot_params_version_attr = __ATTR(version, 0444, version_show, nullptr);

static ssize_t boot_params_data_read(struct file *fp, struct kobject *kobj, struct bin_attribute *bin_attr,
				     char *buf, loff_t off, size_t count)
{
	memcpy(buf, (const u8 *)&boot_params + off, count);
	return (ssize_t)count;
}

static struct bin_attribute boot_params_data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.size = sizeof(boot_params),
	.read = boot_params_data_read,
};

static struct attribute *boot_params_version_attrs[] = { &boot_params_version_attr.attr, nullptr };
static struct bin_attribute *boot_params_data_attrs[] = { &boot_params_data_attr, nullptr };

static const struct attribute_group boot_params_attr_group = {
	.attrs = boot_params_version_attrs,
	.bin_attrs = boot_params_data_attrs,
};

static int kobj_to_setup_data_nr(struct kobject *kobj, int *nr)
{
	return kstrtoint(kobject_name(kobj), 10, nr);
}

static int get_setup_data_paddr(int nr, u64 *paddr)
{
	u64 pa_data = boot_params.hdr.setup_data;
	for (int i = 0; pa_data; i++) {
		if (nr == i) {
			*paddr = pa_data;
			return 0;
		}
		struct setup_data *data = (struct setup_data *)setup_data_map(pa_data, sizeof(*data));
		if (!data)
			return -ENOMEM;
		pa_data = data->next;
	}
	return -EINVAL;
}

static int get_setup_data_size(int nr, size_t *size)
{
	u64 paddr;
	int ret = get_setup_data_paddr(nr, &paddr);
	if (ret)
		return ret;
	struct setup_data *data = (struct setup_data *)setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	*size = data->len;
	return 0;
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int nr;
	u64 paddr;
	int ret = kobj_to_setup_data_nr(kobj, &nr);
	if (ret)
		return ret;
	ret = get_setup_data_paddr(nr, &paddr);
	if (ret)
		return ret;
	struct setup_data *data = (struct setup_data *)setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	return sysfs_emit(buf, "0x%x\n", data->type);
}

static ssize_t setup_data_data_read(struct file *fp, struct kobject *kobj, struct bin_attribute *bin_attr,
				    char *buf, loff_t off, size_t count)
{
	int nr;
	u64 paddr;
	int ret = kobj_to_setup_data_nr(kobj, &nr);
	if (ret)
		return ret;
	ret = get_setup_data_paddr(nr, &paddr);
	if (ret)
		return ret;
	struct setup_data *data = (struct setup_data *)setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	if (off > data->len)
		return -EINVAL;
	if ((loff_t)count > (loff_t)data->len - off)
		count = data->len - off;
	if (!count)
		return 0;
	const u8 *p = (const u8 *)setup_data_map(paddr + sizeof(*data), data->len);
	if (!p)
		return -ENOMEM;
	memcpy(buf, p + off, count);
	return (ssize_t)count;
}

static struct kobj_attribute type_attr = __ATTR_RO(type);

static struct bin_attribute data_attr = {
	.attr = { .name = "data", .mode = 0444 },
	.read = setup_data_data_read,
};

static struct attribute *setup_data_type_attrs[] = { &type_attr.attr, nullptr };
static struct bin_attribute *setup_data_data_attrs[] = { &data_attr, nullptr };

static const struct attribute_group setup_data_attr_group = {
	.attrs = setup_data_type_attrs,
	.bin_attrs = setup_data_data_attrs,
};

static int get_setup_data_total_num(u64 pa_data, int *nr)
{
	*nr = 0;
	while (pa_data) {
		*nr += 1;
		struct setup_data *data = (struct setup_data *)setup_data_map(pa_data, sizeof(*data));
		if (!data)
			return -ENOMEM;
		pa_data = data->next;
	}
	return 0;
}

static int create_setup_data_node(struct kobject *parent, struct kobject **kobjp, int nr)
{
	char name[16];
	size_t size;
	snprintf(name, sizeof(name), "%d", nr);
	struct kobject *kobj = kobject_create_and_add(name, parent);
	if (!kobj)
		return -ENOMEM;
	int ret = get_setup_data_size(nr, &size);
	if (ret)
		goto out_kobj;
	data_attr.size = size;
	ret = sysfs_create_group(kobj, &setup_data_attr_group);
	if (ret)
		goto out_kobj;
	*kobjp = kobj;
	return 0;
out_kobj:
	kobject_put(kobj);
	return ret;
}

static void cleanup_setup_data_node(struct kobject *kobj)
{
	sysfs_remove_group(kobj, &setup_data_attr_group);
	kobject_put(kobj);
}

static int create_setup_data_nodes(struct kobject *parent)
{
	struct kobject *setup_data_kobj, **kobjp;
	int i, j, nr, ret = 0;
	setup_data_kobj = kobject_create_and_add("setup_data", parent);
	if (!setup_data_kobj)
		return -ENOMEM;
	ret = get_setup_data_total_num(boot_params.hdr.setup_data, &nr);
	if (ret)
		goto out_setup_data_kobj;
	kobjp = (struct kobject **)kmalloc_array(nr, sizeof(*kobjp), GFP_KERNEL);
	if (!kobjp) {
		ret = -ENOMEM;
		goto out_setup_data_kobj;
	}
	for (i = 0; i < nr; i++) {
		ret = create_setup_data_node(setup_data_kobj, kobjp + i, i);
		if (ret)
			goto out_clean_nodes;
	}
	kfree(kobjp);
	return 0;
out_clean_nodes:
	for (j = i - 1; j >= 0; j--)
		cleanup_setup_data_node(*(kobjp + j));
	kfree(kobjp);
out_setup_data_kobj:
	kobject_put(setup_data_kobj);
	return ret;
}

static int __init boot_params_ksysfs_init(void)
{
	struct kobject *boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
	if (!boot_params_kobj)
		return -ENOMEM;
	int ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
	if (ret)
		goto out_boot_params_kobj;
	if (boot_params.hdr.setup_data) {
		ret = create_setup_data_nodes(boot_params_kobj);
		if (ret)
			goto out_create_group;
	}
	return 0;
out_create_group:
	sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_boot_params_kobj:
	kobject_put(boot_params_kobj);
	return ret;
}
arch_initcall(boot_params_ksysfs_init);
