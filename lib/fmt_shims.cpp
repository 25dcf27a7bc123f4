/*
 * Stand-ins for services the formatting and parsing code needs before their owners exist: the
 * processor's random-number instruction and the symbol printers. Each
 * is weak, so the owner's strong definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/kallsyms.h>

namespace {
bool cpu_has_rdrand()
{
	u32 eax = 1, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	return ecx & (1U << 30);
}

bool rdrand_long(unsigned long *v)
{
	/* The instruction may come back empty-handed now and then: retry a few times. */
	for (int retry = 10; retry; retry--) {
		bool ok;
		__asm__ __volatile__("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}
}

/* Bytes filled from RDRAND; 0 when the processor has no such instruction. */
__weak int get_random_bytes_arch(void *buf, int nbytes)
{
	if (!cpu_has_rdrand())
		return 0;
	u8 *p = (u8 *)buf;
	int done = 0;
	while (done < nbytes) {
		unsigned long v;
		if (!rdrand_long(&v))
			break;
		int chunk = min(nbytes - done, (int)sizeof(v));
		memcpy(p + done, &v, chunk);
		done += chunk;
	}
	return done;
}

/* Without a symbol table a code address prints as itself. */
extern "C" __weak int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

extern "C" __weak int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

extern "C" __weak int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
