/* The cascaded 8259A interrupt controllers and the legacy_pic operations that reach them. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <asm/io.h>

struct irq_chip;

#define NR_IRQS_LEGACY 16

#define PIC_MASTER_CMD    0x20
#define PIC_MASTER_IMR    0x21
#define PIC_MASTER_ISR    PIC_MASTER_CMD
#define PIC_MASTER_POLL   PIC_MASTER_ISR
#define PIC_MASTER_OCW3   PIC_MASTER_ISR
#define PIC_SLAVE_CMD     0xa0
#define PIC_SLAVE_IMR     0xa1
#define PIC_CASCADE_IR    2
#define MASTER_ICW4_DEFAULT 0x01
#define SLAVE_ICW4_DEFAULT  0x01
#define PIC_ICW4_AEOI       2

extern unsigned int cached_irq_mask;
#define __byte(x, y) (((unsigned char *)&(y))[x])
#define cached_master_mask (__byte(0, cached_irq_mask))
#define cached_slave_mask (__byte(1, cached_irq_mask))

extern raw_spinlock_t i8259A_lock;
extern struct irq_chip i8259A_chip;

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;

static inline int nr_legacy_irqs(void)
{
	return legacy_pic->nr_legacy_irqs;
}

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
void init_8259A(int auto_eoi);
int probe_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
bool pit_timer_init(void);
/* The probe's decision on the mask value read back (0xfb: a real 8259A answered). */
int i8259A_probe_result(unsigned char readback);
/* System-core hooks: save/restore the edge/level control bytes, quiet the PICs at shutdown. */
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
