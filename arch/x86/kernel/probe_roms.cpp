/*
 * Option ROMs in the upper memory area: the video ROM, up to six adapter ROMs, the system ROM
 * and an extension ROM are found by their signature, validated by their checksum and entered
 * into the memory resource tree. Every ROM byte is read with a fault-tolerant load: a read that
 * fails counts as no ROM there.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <asm/extable.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include "bios_areas.h"

static constexpr unsigned long ROM_STEP = 2048; /* ROMs start on 2 KiB boundaries */
static constexpr unsigned long ROM_FLAGS = RES_BUSY | RES_READONLY | RES_TYPE_MEM;

static struct rom_resources rom_resources;

static void rom_node(struct resource *res, const char *name, unsigned long start, unsigned long end)
{
	*res = {};
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = ROM_FLAGS;
}

void rom_resources_init(struct rom_resources *r)
{
	rom_node(&r->video, "Video ROM", 0xc0000, 0xc7fff);
	for (int i = 0; i < NR_ADAPTER_ROMS; i++)
		rom_node(&r->adapter[i], "Adapter ROM", i ? 0 : 0xc8000, 0);
	rom_node(&r->system, "System ROM", 0xf0000, 0xfffff);
	rom_node(&r->extension, "Extension ROM", 0xe0000, 0xeffff);
}

static bool rom_byte(const u8 *p, u8 *val)
{
	return get_kernel_nofault_u8((unsigned long)p, val);
}

static bool romsignature(const u8 *rom)
{
	u8 lo, hi;
	return rom_byte(rom, &lo) && rom_byte(rom + 1, &hi) && (u16)(lo | hi << 8) == ROM_SIGNATURE;
}

bool romchecksum(const u8 *rom, unsigned long length)
{
	u8 sum = 0, c;
	for (unsigned long i = 0; i < length; i++) {
		if (!rom_byte(rom + i, &c))
			return false;
		sum = (u8)(sum + c);
	}
	return sum == 0;
}

/* A conflict leaves the node out of the tree. */
static void request_rom(struct resource *root, struct resource *res)
{
	(void)request_resource(root, res);
}

void probe_roms_window(struct rom_resources *r, struct resource *root, const u8 *window)
{
	auto at = [window](unsigned long phys) { return window + (phys - ROM_AREA_START); };
	unsigned long start, upper;
	u8 c;

	/* The video ROM: the first signature below the first adapter slot. */
	upper = r->adapter[0].start;
	for (start = r->video.start; start < upper; start += ROM_STEP) {
		const u8 *rom = at(start);
		if (!romsignature(rom))
			continue;
		r->video.start = start;
		if (!rom_byte(rom + 2, &c))
			continue;
		unsigned long length = (unsigned long)c * 512;
		/* Only a checksummed image is trusted with its length. */
		if (length && romchecksum(rom, length))
			r->video.end = start + length - 1;
		request_rom(root, &r->video);
		break;
	}

	start = ALIGN(r->video.end + 1, ROM_STEP);
	if (start < upper)
		start = upper;

	request_rom(root, &r->system);
	upper = r->system.start;

	/* The extension ROM's length byte is not used: all 64 KiB must checksum. */
	const u8 *ext = at(r->extension.start);
	if (romsignature(ext) && romchecksum(ext, resource_size(&r->extension))) {
		request_rom(root, &r->extension);
		upper = r->extension.start;
	}

	for (int i = 0; i < NR_ADAPTER_ROMS && start < upper; start += ROM_STEP) {
		const u8 *rom = at(start);
		if (!romsignature(rom) || !rom_byte(rom + 2, &c))
			continue;
		unsigned long length = (unsigned long)c * 512;
		if (!length || start + length > upper || !romchecksum(rom, length))
			continue;
		r->adapter[i].start = start;
		r->adapter[i].end = start + length - 1;
		request_rom(root, &r->adapter[i]);
		/* Continue at the 2 KiB boundary at or below its end, plus one step (the loop's). */
		start = r->adapter[i].end & ~(ROM_STEP - 1);
		i++;
	}
}

void __init probe_roms(void)
{
	rom_resources_init(&rom_resources);
	probe_roms_window(&rom_resources, &iomem_resource, (const u8 *)__va(ROM_AREA_START));
}
