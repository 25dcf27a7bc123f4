/* HPET blocks as the character device sees them; the platform clock code hands its block over. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/hpet.h>

struct hpet_data {
	unsigned long hd_phys_address;
	void __iomem *hd_address;
	unsigned short hd_nirqs;
	unsigned int hd_state; /* timer allocated */
	unsigned int hd_irq[32];
};

static inline void hpet_reserve_timer(struct hpet_data *hd, int timer)
{
	hd->hd_state |= (1u << timer);
}

int hpet_alloc(struct hpet_data *hdp);
