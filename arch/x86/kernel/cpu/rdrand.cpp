/* RDRAND self-test: a CPU whose RDRAND keeps failing does not advertise it. */
#include "cpu.h"
#include <asm/archrandom.h>

void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	for (int i = 0; i < 8; i++) {
		unsigned long tmp;
		if (!rdrand_long(&tmp)) {
			clear_cpu_cap(c, X86_FEATURE_RDRAND);
			pr_warn_once("rdrand: disabled\n");
			return;
		}
	}
}
