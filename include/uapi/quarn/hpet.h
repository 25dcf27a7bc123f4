/* The HPET character device (/dev/hpet): its requests and the info record. */
#pragma once

struct hpet_info {
	unsigned long hi_ireqfreq; /* Hz */
	unsigned long hi_flags;    /* information */
	unsigned short hi_hpet;
	unsigned short hi_timer;
};

#define HPET_INFO_PERIODIC 0x0010 /* periodic-capable comparator */

#define HPET_IE_ON   0x6801     /* interrupt on */
#define HPET_IE_OFF  0x6802     /* interrupt off */
#define HPET_INFO    0x80186803 /* get information */
#define HPET_EPI     0x6804     /* enable periodic */
#define HPET_DPI     0x6805     /* disable periodic */
#define HPET_IRQFREQ 0x40086806 /* IRQFREQ usec */

#define MAX_HPET_TBS 8 /* maximum hpet timer blocks */
