/* The boot-protocol parameter page (4,096 bytes) and its setup header. */
#pragma once
#include <quarn/types.h>

#define E820_MAX_ENTRIES_ZEROPAGE 128
#define SETUP_NONE    0
#define SETUP_E820_EXT 1
#define SETUP_DTB     2
#define SETUP_PCI     3
#define SETUP_EFI     4

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
} __packed;

/* One entry of the firmware memory map as the boot protocol stores it (20 bytes). */
struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;

struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

struct boot_params {
	u8 screen_info[0x40];              /* 0x000 */
	u8 apm_bios_info[0x14];            /* 0x040 */
	u8 _pad2[4];                       /* 0x054 */
	u64 tboot_addr;                    /* 0x058 */
	u8 ist_info[0x10];                 /* 0x060 */
	u64 acpi_rsdp_addr;                /* 0x070 */
	u8 _pad3[8];                       /* 0x078 */
	u8 hd0_info[16];                   /* 0x080 */
	u8 hd1_info[16];                   /* 0x090 */
	u8 sys_desc_table[0x10];           /* 0x0a0 */
	u8 olpc_ofw_header[0x10];          /* 0x0b0 */
	u32 ext_ramdisk_image;             /* 0x0c0 */
	u32 ext_ramdisk_size;              /* 0x0c4 */
	u32 ext_cmd_line_ptr;              /* 0x0c8 */
	u8 _pad4[116];                     /* 0x0cc */
	u8 edid_info[0x80];                /* 0x140 */
	u8 efi_info[0x20];                 /* 0x1c0 */
	u32 alt_mem_k;                     /* 0x1e0 */
	u32 scratch;                       /* 0x1e4 */
	u8 e820_entries;                   /* 0x1e8 */
	u8 eddbuf_entries;                 /* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;        /* 0x1ea */
	u8 kbd_status;                     /* 0x1eb */
	u8 secure_boot;                    /* 0x1ec */
	u8 _pad5[2];                       /* 0x1ed */
	u8 sentinel;                       /* 0x1ef */
	u8 _pad6[1];                       /* 0x1f0 */
	struct setup_header hdr;           /* 0x1f1 */
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[16];        /* 0x290 */
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; /* 0x2d0 */
	u8 _pad8[48];                      /* 0xcd0 */
	u8 eddbuf[6 * 82];                 /* 0xd00 */
	u8 _pad9[276];                     /* 0xeec */
} __packed;

static_assert(sizeof(struct setup_header) == 119, "setup header is 119 bytes");
static_assert(sizeof(struct boot_params) == 4096, "boot_params is one page");
static_assert(__builtin_offsetof(struct boot_params, hdr.version) == 0x206, "hdr.version");
static_assert(__builtin_offsetof(struct boot_params, hdr.cmd_line_ptr) == 0x228, "cmd_line_ptr");
static_assert(__builtin_offsetof(struct boot_params, hdr.setup_data) == 0x250, "setup_data");
static_assert(__builtin_offsetof(struct boot_params, e820_table) == 0x2d0, "e820_table");
static_assert(__builtin_offsetof(struct boot_params, eddbuf) == 0xd00, "eddbuf");

extern "C" struct boot_params boot_params;
