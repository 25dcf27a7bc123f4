/* The High Precision Event Timer: register layout, start-up and the CMOS RTC interrupt emulation. */
#pragma once
#include <quarn/types.h>
#include <quarn/irqreturn.h>

#define HPET_MMAP_SIZE 0x400

#define HPET_ID          0x000
#define HPET_PERIOD      0x004
#define HPET_CFG         0x010
#define HPET_STATUS      0x020
#define HPET_COUNTER     0x0f0
#define HPET_Tn_CFG(n)   (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n)   (0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n) (0x110 + 0x20 * (n))
#define HPET_T0_CFG      0x100
#define HPET_T0_CMP      0x108
#define HPET_T1_CFG      0x120
#define HPET_T1_CMP      0x128

#define HPET_ID_NUMBER       0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP       0x00008000

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002

#define HPET_TN_LEVEL        0x0002
#define HPET_TN_ENABLE       0x0004
#define HPET_TN_PERIODIC     0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_64BIT_CAP    0x0020
#define HPET_TN_SETVAL       0x0040
#define HPET_TN_32BIT        0x0100
#define HPET_TN_ROUTE        0x3e00
#define HPET_TN_ROUTE_SHIFT  9
#define HPET_TN_FSB          0x4000
#define HPET_TN_FSB_CAP      0x8000

#define HPET_MIN_PERIOD 100000UL    /* fs */
#define HPET_MAX_PERIOD 100000000UL /* fs */
#define HPET_MIN_CYCLES 128
#define HPET_MIN_PROG_DELTA (HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))

/* CMOS RTC interrupt flags used by the emulation. */
#define RTC_IRQF 0x80
#define RTC_PF   0x40
#define RTC_AF   0x20
#define RTC_UF   0x10

extern u64 hpet_address;
extern u8 hpet_blockid;
extern bool boot_hpet_disable;
extern bool hpet_force_user;
extern bool hpet_msi_disable;
extern u64 hpet_freq;

int hpet_enable(void);
void hpet_disable(void);
int is_hpet_enabled(void);
u32 hpet_readl(unsigned int offset);

typedef irqreturn_t (*rtc_irq_handler)(int interrupt, void *cookie);
int hpet_rtc_timer_init(void);
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);

/* Register operations of the HPET MSI interrupt chip; the channel is the interrupt's handler data. */
struct irq_data;
struct irq_domain;
struct msi_msg;
struct hpet_channel;
void hpet_msi_unmask(struct irq_data *data);
void hpet_msi_mask(struct irq_data *data);
void hpet_msi_write(struct hpet_channel *hc, struct msi_msg *msg);
/* Provided by the interrupt-controller code: the HPET MSI domain and a channel's interrupt. */
struct irq_domain *hpet_create_irq_domain(int hpet_id);
int hpet_assign_irq(struct irq_domain *domain, struct hpet_channel *hc, int dev_num);
