/* Misc devices: small character devices on major 10 with a dynamic or fixed minor. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct file_operations;
struct device;
struct attribute_group;

#define MISC_MAJOR 10
#define PSMOUSE_MINOR      1
#define WATCHDOG_MINOR     130
#define TEMP_MINOR         131
#define APM_MINOR_DEV      134
#define RTC_MINOR          135
#define HPET_MINOR         228
#define FUSE_MINOR         229
#define TUN_MINOR          200
#define CUSE_MINOR         203
#define MWAVE_MINOR        219
#define MPT_MINOR          220
#define MPT2SAS_MINOR      221
#define MPT3SAS_MINOR      222
#define UINPUT_MINOR       223
#define MISC_MCELOG_MINOR  227
#define KVM_MINOR          232
#define BTRFS_MINOR        234
#define AUTOFS_MINOR       235
#define MAPPER_CTRL_MINOR  236
#define LOOP_CTRL_MINOR    237
#define VHOST_NET_MINOR    238
#define UHID_MINOR         239
#define USERIO_MINOR       240
#define VHOST_VSOCK_MINOR  241
#define RFKILL_MINOR       242
#define HWRNG_MINOR        183
#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

[[nodiscard]] int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
