/* NMI handler chains: registration by type, the chain walk and the per-CPU NMI counters. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,    /* sources local to the CPU, tried first */
	NMI_UNKNOWN = 1,  /* consulted when nobody claimed the NMI */
	NMI_SERR = 2,     /* board SERR line */
	NMI_IO_CHECK = 3, /* board IOCHK line */
	NMI_MAX = 4,
};

#define NMI_FLAG_FIRST 1UL /* insert at the head of the chain */

enum {
	NMI_DONE = 0,
	NMI_HANDLED = 1,
};

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;   /* longest run reported so far, ns */
	unsigned long flags;
	const char *name;   /* the key for unregistering */
};

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
int nmi_handle(unsigned int type, struct pt_regs *regs);

void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);
int is_debug_stack(unsigned long addr);

void pci_serr_error(unsigned char reason, struct pt_regs *regs);
void io_check_error(unsigned char reason, struct pt_regs *regs);
void unknown_nmi_error(unsigned char reason, struct pt_regs *regs);
void default_do_nmi(struct pt_regs *regs);

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;
extern int ignore_nmis;

/* The NMI reason port (system control port B). */
#define NMI_REASON_PORT        0x61
#define NMI_REASON_SERR        0x80
#define NMI_REASON_IOCHK       0x40
#define NMI_REASON_MASK        (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR  0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK  0x0f
