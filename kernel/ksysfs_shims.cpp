/*
 * Stand-ins for the kexec state that /sys/kernel shows: no kexec
 * image, no crash reservation, no vmcoreinfo note. Their owners' definitions replace these.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/kexec.h>
#include <quarn/profile.h>

__weak bool kexec_image_loaded(void)
{
	return false;
}

__weak phys_addr_t paddr_vmcoreinfo_note(void)
{
	return 0;
}
