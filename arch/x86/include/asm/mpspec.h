/* MultiProcessor configuration state shared by the table reader and the interrupt-controller code. */
#pragma once
#include <quarn/types.h>
#include <quarn/bitmap.h>
#include <asm/mpspec_def.h>

#define MAX_MP_BUSSES 256
#define MP_ISA_BUS 0
#define MAX_IRQ_SOURCES 256
#define IRQ_SOURCE_SLOTS 1024

extern int smp_found_config;
extern bool mpf_found;
extern unsigned long mpf_base;
extern int enable_update_mptable;
extern int mp_bus_id_to_type[MAX_MP_BUSSES];
extern DECLARE_BITMAP(mp_bus_not_pci, MAX_MP_BUSSES);
extern int mp_irq_entries;
extern struct mpc_intsrc mp_irqs[IRQ_SOURCE_SLOTS];
extern unsigned int boot_cpu_physical_apicid;
extern unsigned long mp_lapic_addr;

void mp_save_irq(struct mpc_intsrc *m);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *name);
void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
void e820__memblock_alloc_reserved_mpc_new(void);
/* 1 when a valid floating pointer lies in [base, base + length). */
int smp_scan_config(unsigned long base, unsigned long length);
/* 1 when the table header is sound; oem and str receive the identifiers. */
int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str);
/* Reads the entries of a checked table (the late pass of default_get_smp_config); 0 on failure. */
int smp_read_mpc(struct mpc_table *mpc, unsigned int early);
void construct_default_ioirq_mptable(int mpc_default_type);
