/* Firmware layouts of the MultiProcessor configuration: floating pointer, table header and entries. */
#pragma once
#include <quarn/types.h>

#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')
#define MPC_SIGNATURE "PCMP"

struct mpf_intel {
	char signature[4];
	unsigned int physptr;
	unsigned char length;
	unsigned char specification;
	unsigned char checksum;
	unsigned char feature1;
	unsigned char feature2;
	unsigned char feature3;
	unsigned char feature4;
	unsigned char feature5;
} __packed;
static_assert(sizeof(struct mpf_intel) == 16);

struct mpc_table {
	char signature[4];
	unsigned short length;
	char spec;
	char checksum;
	char oem[8];
	char productid[12];
	unsigned int oemptr;
	unsigned short oemsize;
	unsigned short oemcount;
	unsigned int lapic;
	unsigned int reserved;
} __packed;
static_assert(sizeof(struct mpc_table) == 44);

/* Entry types. */
#define MP_PROCESSOR 0
#define MP_BUS       1
#define MP_IOAPIC    2
#define MP_INTSRC    3
#define MP_LINTSRC   4

#define CPU_ENABLED       1
#define CPU_BOOTPROCESSOR 2
#define CPU_STEPPING_MASK 0x000F
#define CPU_MODEL_MASK    0x00F0
#define CPU_FAMILY_MASK   0x0F00

struct mpc_cpu {
	unsigned char type;
	unsigned char apicid;
	unsigned char apicver;
	unsigned char cpuflag;
	unsigned int cpufeature;
	unsigned int featureflag;
	unsigned int reserved[2];
} __packed;
static_assert(sizeof(struct mpc_cpu) == 20);

struct mpc_bus {
	unsigned char type;
	unsigned char busid;
	unsigned char bustype[6];
} __packed;

#define BUSTYPE_EISA "EISA"
#define BUSTYPE_ISA  "ISA"
#define BUSTYPE_PCI  "PCI"

#define MPC_APIC_USABLE 0x01

struct mpc_ioapic {
	unsigned char type;
	unsigned char apicid;
	unsigned char apicver;
	unsigned char flags;
	unsigned int apicaddr;
} __packed;
static_assert(sizeof(struct mpc_ioapic) == 8);

struct mpc_intsrc {
	unsigned char type;
	unsigned char irqtype;
	unsigned short irqflag;
	unsigned char srcbus;
	unsigned char srcbusirq;
	unsigned char dstapic;
	unsigned char dstirq;
} __packed;
static_assert(sizeof(struct mpc_intsrc) == 8);

enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

#define MP_IRQPOL_DEFAULT   0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED  0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQPOL_MASK      0x3
#define MP_IRQTRIG_DEFAULT  0x0
#define MP_IRQTRIG_EDGE     0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL    0xc
#define MP_IRQTRIG_MASK     0xc

#define MP_APIC_ALL 0xFF

struct mpc_lintsrc {
	unsigned char type;
	unsigned char irqtype;
	unsigned short irqflag;
	unsigned char srcbusid;
	unsigned char srcbusirq;
	unsigned char destapic;
	unsigned char destapiclint;
} __packed;
static_assert(sizeof(struct mpc_lintsrc) == 8);

enum mp_bustype {
	MP_BUS_ISA = 1,
	MP_BUS_EISA,
	MP_BUS_PCI,
};
