/* ACPI operating-system services: mapping firmware memory, port and memory access, the root pointer. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/ctype.h>
#include <quarn/ioport.h>
#include <quarn/bug.h>
#include <quarn/acpi.h>
#include <asm/early_ioremap.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/io.h>
#include <quarn/io.h>

u64 acpi_rsdp;
bool acpi_permanent_mmap;

static int __init setup_acpi_rsdp(char *arg)
{
	unsigned long long addr;

	if (!arg)
		return -EINVAL;
	if (kstrtoull(arg, 16, &addr))
		return -EINVAL;
	acpi_rsdp = addr;
	return 0;
}
early_param("acpi_rsdp", setup_acpi_rsdp);

/*
 * Remapped (non-direct-map) ranges handed out after boot, so that an unmap knows whether
 * there is anything to undo. Guarded by `acpi_ioremap_lock`.
 */
static DEFINE_SPINLOCK(acpi_ioremap_lock);
static struct {
	void *virt;
	acpi_size size;
} acpi_ioremaps[32];

/*
 * Before acpi_early_init the tables are reached through the boot-time temporary mappings;
 * afterwards RAM comes from the direct map and anything else from the general remapper.
 */
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	if (!size || phys + size < phys)
		return nullptr;
	if (!acpi_permanent_mmap && system_state == SYSTEM_BOOTING)
		return early_memremap(phys, (unsigned long)size);
	if (pfn_range_is_mapped(PFN_DOWN(phys), PFN_DOWN(phys + size - 1) + 1))
		return __va(phys);

	/* Claim a slot under the lock; the remapper may sleep, so it runs outside it. */
	static char claimed;
	unsigned int slot = ARRAY_SIZE(acpi_ioremaps);
	{
		spin_guard guard(&acpi_ioremap_lock);
		for (unsigned int i = 0; i < ARRAY_SIZE(acpi_ioremaps); i++) {
			if (!acpi_ioremaps[i].virt) {
				acpi_ioremaps[i].virt = &claimed;
				slot = i;
				break;
			}
		}
	}
	if (slot == ARRAY_SIZE(acpi_ioremaps))
		return nullptr;
	void *v = ioremap_cache(phys, (unsigned long)size);
	spin_guard guard(&acpi_ioremap_lock);
	acpi_ioremaps[slot].virt = v;
	acpi_ioremaps[slot].size = size;
	return v;
}

void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
	if (!virt)
		return;
	if (!acpi_permanent_mmap && system_state == SYSTEM_BOOTING) {
		early_memunmap(virt, (unsigned long)size);
		return;
	}
	void *found = nullptr;
	{
		spin_guard guard(&acpi_ioremap_lock);
		for (auto &m : acpi_ioremaps) {
			if (m.virt == virt) {
				found = m.virt;
				m.virt = nullptr;
				break;
			}
		}
	}
	if (found) {
		iounmap(found);
		return;
	}
	/* Direct-map addresses stay mapped. */
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return acpi_os_map_iomem(phys, size);
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}

u8 acpi_checksum(const void *buf, u32 length)
{
	const u8 *p = (const u8 *)buf;
	u8 sum = 0;

	for (u32 i = 0; i < length; i++)
		sum = (u8)(sum + p[i]);
	return sum;
}

/*
 * A root pointer is believed only when its signature is right and its checksums add up: the
 * first 20 bytes always, and the whole structure (whose length must then be sane) from
 * revision 2. The caller has `length` bytes mapped for revision 2 and later.
 */
int acpi_tb_validate_rsdp(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_RSDP_NAME, 8))
		return -ENODEV;
	if (acpi_checksum(rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
		return -EINVAL;
	if (rsdp->revision >= 2) {
		if (rsdp->length < ACPI_RSDP_XCHECKSUM_LENGTH || rsdp->length > PAGE_SIZE)
			return -EINVAL;
		if (acpi_checksum(rsdp, rsdp->length))
			return -EINVAL;
	}
	return 0;
}

/* Maps the candidate at `phys` and checks it; 0 when it is a valid root pointer. */
static int acpi_check_rsdp_at(acpi_physical_address phys)
{
	if (!phys)
		return -ENODEV;
	auto *rsdp = (struct acpi_table_rsdp *)acpi_os_map_memory(phys, sizeof(struct acpi_table_rsdp));
	if (!rsdp)
		return -ENOMEM;
	u32 len = sizeof(*rsdp);
	if (!memcmp(rsdp->signature, ACPI_RSDP_NAME, 8) && rsdp->revision >= 2 &&
	    rsdp->length > sizeof(*rsdp) && rsdp->length <= PAGE_SIZE) {
		len = rsdp->length;
		acpi_os_unmap_memory(rsdp, sizeof(*rsdp));
		rsdp = (struct acpi_table_rsdp *)acpi_os_map_memory(phys, len);
		if (!rsdp)
			return -ENOMEM;
	}
	int ret = acpi_tb_validate_rsdp(rsdp);
	acpi_os_unmap_memory(rsdp, len);
	return ret;
}

/* Scans [start, start + length) on 16-byte boundaries; returns the physical address or 0. */
static acpi_physical_address acpi_scan_for_rsdp(acpi_physical_address start, u32 length)
{
	const u8 *area = (const u8 *)acpi_os_map_memory(start, length);
	acpi_physical_address found = 0;

	if (!area)
		return 0;
	for (u32 off = 0; off + sizeof(struct acpi_table_rsdp) <= length; off += 16) {
		auto *rsdp = (const struct acpi_table_rsdp *)(area + off);
		if (memcmp(rsdp->signature, ACPI_RSDP_NAME, 8))
			continue;
		if (rsdp->revision >= 2 && (rsdp->length < sizeof(*rsdp) || off + rsdp->length > length))
			continue;
		if (!acpi_tb_validate_rsdp(rsdp)) {
			found = start + off;
			break;
		}
	}
	acpi_os_unmap_memory((void *)area, length);
	return found;
}

/* The legacy search: the first KiB of the EBDA, then the BIOS area 0xe0000-0xfffff. */
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address)
{
	*rsdp_address = 0;
	const u16 *ebda_seg = (const u16 *)acpi_os_map_memory(0x40e, 2);
	if (ebda_seg) {
		acpi_physical_address ebda = (acpi_physical_address)*ebda_seg << 4;
		acpi_os_unmap_memory((void *)ebda_seg, 2);
		if (ebda > 0x400) {
			*rsdp_address = acpi_scan_for_rsdp(ebda, 1024);
			if (*rsdp_address)
				return AE_OK;
		}
	}
	*rsdp_address = acpi_scan_for_rsdp(0xe0000, 0x20000);
	return *rsdp_address ? AE_OK : AE_NOT_FOUND;
}

/*
 * First valid source wins: the "acpi_rsdp" option, the boot protocol's pointer, the BIOS
 * areas. A pointer that does not check out is reported and the next source is tried.
 */
acpi_physical_address acpi_os_get_root_pointer(void)
{
	if (acpi_rsdp) {
		if (!acpi_check_rsdp_at(acpi_rsdp)) {
			if (x86_init.acpi.set_root_pointer)
				x86_init.acpi.set_root_pointer(acpi_rsdp);
			return acpi_rsdp;
		}
		pr_err("ACPI: acpi_rsdp=0x%llx does not point at a valid RSDP, ignored\n",
		       (unsigned long long)acpi_rsdp);
	}
	u64 pa = x86_init.acpi.get_root_pointer ? x86_init.acpi.get_root_pointer() : 0;
	if (pa) {
		if (!acpi_check_rsdp_at(pa))
			return pa;
		pr_err("ACPI: boot-provided RSDP at 0x%llx is not valid, ignored\n",
		       (unsigned long long)pa);
	}
	acpi_physical_address found;
	acpi_find_root_pointer(&found);
	return found;
}

/* ---- Boot options that tune the interpreter ---- */

char acpi_os_name[100];
bool acpi_rev_override;
unsigned int acpi_enforce_resources = 2; /* 0 = no, 1 = lax, 2 = strict */
bool acpi_gbl_auto_serialize_methods = true;
bool acpi_gbl_disable_ssdt_table_install;
bool acpi_gbl_disable_auto_repair;

/* Keeps letters, digits, blanks and colons, drops quotes, stops at anything else. */
static int __init acpi_os_name_setup(char *str)
{
	char *p = acpi_os_name;
	int count = (int)sizeof(acpi_os_name) - 1;

	if (!str || !*str)
		return 0;
	for (; count-- > 0 && *str; str++) {
		if (isalnum(*str) || *str == ' ' || *str == ':')
			*p++ = *str;
		else if (*str == '\'' || *str == '"')
			continue;
		else
			break;
	}
	*p = 0;
	return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

static int __init acpi_rev_override_setup(char *)
{
	acpi_rev_override = true;
	return 1;
}
__setup("acpi_rev_override", acpi_rev_override_setup);

static int __init acpi_enforce_resources_setup(char *str)
{
	if (!str || !*str)
		return 0;
	if (!strcmp("strict", str))
		acpi_enforce_resources = 2;
	else if (!strcmp("lax", str))
		acpi_enforce_resources = 1;
	else if (!strcmp("no", str))
		acpi_enforce_resources = 0;
	return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

static int __init acpi_no_auto_serialize_setup(char *)
{
	acpi_gbl_auto_serialize_methods = false;
	pr_info("ACPI: auto-serialization disabled\n");
	return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

static int __init acpi_no_static_ssdt_setup(char *)
{
	acpi_gbl_disable_ssdt_table_install = true;
	pr_info("ACPI: static SSDT installation disabled\n");
	return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

static int __init acpi_disable_return_repair(char *)
{
	pr_notice("ACPI: ACPI: Predefined validation mechanism disabled\n");
	acpi_gbl_disable_auto_repair = true;
	return 1;
}
__setup("acpica_no_return_repair", acpi_disable_return_repair);

bool acpi_resources_are_enforced(void)
{
	return acpi_enforce_resources == 2;
}

/* ---- Port and memory access ---- */

acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width)
{
	u32 dummy;

	if (!value)
		value = &dummy;
	*value = 0;
	if (width <= 8)
		*value = inb((u16)port);
	else if (width <= 16)
		*value = inw((u16)port);
	else if (width <= 32)
		*value = inl((u16)port);
	else
		BUG();
	return AE_OK;
}

acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width)
{
	if (width <= 8)
		outb((u8)value, (u16)port);
	else if (width <= 16)
		outw((u16)value, (u16)port);
	else if (width <= 32)
		outl(value, (u16)port);
	else
		BUG();
	return AE_OK;
}

int acpi_os_read_iomem(void *virt, u64 *value, u32 width)
{
	switch (width) {
	case 8:
		*(u8 *)value = *(volatile u8 *)virt;
		break;
	case 16:
		*(u16 *)value = *(volatile u16 *)virt;
		break;
	case 32:
		*(u32 *)value = *(volatile u32 *)virt;
		break;
	case 64:
		*value = *(volatile u64 *)virt;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
	u64 dummy;
	u32 size = width / 8;

	BUG_ON(width != 8 && width != 16 && width != 32 && width != 64);
	void *virt = acpi_os_map_iomem(phys, size);
	if (!virt)
		return AE_BAD_ADDRESS;
	(void)acpi_os_read_iomem(virt, value ? value : &dummy, width);
	acpi_os_unmap_iomem(virt, size);
	return AE_OK;
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
	u32 size = width / 8;

	BUG_ON(width != 8 && width != 16 && width != 32 && width != 64);
	void *virt = acpi_os_map_iomem(phys, size);
	if (!virt)
		return AE_BAD_ADDRESS;
	switch (width) {
	case 8:
		*(volatile u8 *)virt = (u8)value;
		break;
	case 16:
		*(volatile u16 *)virt = (u16)value;
		break;
	case 32:
		*(volatile u32 *)virt = (u32)value;
		break;
	default:
		*(volatile u64 *)virt = value;
		break;
	}
	acpi_os_unmap_iomem(virt, size);
	return AE_OK;
}

/* ---- Reservation of the FADT register blocks ---- */

/* A block's address: the extended GAS unless the 32-bit fields are preferred or it is empty. */
static void acpi_fadt_block(const struct acpi_generic_address *x, u32 legacy, u8 *space, u64 *addr)
{
	if (x->address && !acpi_gbl_use32_bit_fadt_addresses) {
		*space = x->space_id;
		*addr = x->address;
	} else {
		*space = ACPI_ADR_SPACE_SYSTEM_IO;
		*addr = legacy;
	}
}

static void acpi_request_region(const struct acpi_generic_address *x, u32 legacy, u32 length,
				const char *name)
{
	u8 space;
	u64 addr;

	acpi_fadt_block(x, legacy, &space, &addr);
	if (!addr || !length)
		return;
	if (space == ACPI_ADR_SPACE_SYSTEM_IO)
		(void)request_region(addr, length, name);
	else if (space == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		(void)request_mem_region(addr, length, name);
}

static int __init acpi_reserve_resources(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (acpi_disabled || !f->header.length)
		return 0;
	acpi_request_region(&f->xpm1a_event_block, f->pm1a_event_block, f->pm1_event_length, "ACPI PM1a_EVT_BLK");
	acpi_request_region(&f->xpm1b_event_block, f->pm1b_event_block, f->pm1_event_length, "ACPI PM1b_EVT_BLK");
	acpi_request_region(&f->xpm1a_control_block, f->pm1a_control_block, f->pm1_control_length, "ACPI PM1a_CNT_BLK");
	acpi_request_region(&f->xpm1b_control_block, f->pm1b_control_block, f->pm1_control_length, "ACPI PM1b_CNT_BLK");
	if (f->pm_timer_length == 4)
		acpi_request_region(&f->xpm_timer_block, f->pm_timer_block, 4, "ACPI PM_TMR");
	acpi_request_region(&f->xpm2_control_block, f->pm2_control_block, f->pm2_control_length, "ACPI PM2_CNT_BLK");
	if (!(f->gpe0_block_length & 1))
		acpi_request_region(&f->xgpe0_block, f->gpe0_block, f->gpe0_block_length, "ACPI GPE0_BLK");
	if (!(f->gpe1_block_length & 1))
		acpi_request_region(&f->xgpe1_block, f->gpe1_block, f->gpe1_block_length, "ACPI GPE1_BLK");
	return 0;
}
fs_initcall_sync(acpi_reserve_resources);
