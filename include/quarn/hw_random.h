/* Hardware random-number generator sources and their registration. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kref.h>
#include <quarn/completion.h>

struct hwrng {
	const char *name;
	int (*init)(struct hwrng *rng);
	void (*cleanup)(struct hwrng *rng);
	int (*data_present)(struct hwrng *rng, int wait);
	int (*data_read)(struct hwrng *rng, u32 *data);
	int (*read)(struct hwrng *rng, void *data, size_t max, bool wait);
	unsigned long priv;
	unsigned short quality;

	struct list_head list; /* rng_mutex */
	struct kref ref;
	struct completion cleanup_done;
};

[[nodiscard]] int hwrng_register(struct hwrng *rng);
void hwrng_unregister(struct hwrng *rng);
