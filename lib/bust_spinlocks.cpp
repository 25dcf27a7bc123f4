/* Oops output brackets: while oops_in_progress is set, consoles take locks only by trylock. */
#include <quarn/kernel.h>
#include <quarn/console.h>
#include <quarn/panic.h>
#include <quarn/vt_kern.h>

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	unblank_screen();
	console_unblank();
	if (--oops_in_progress == 0)
		wake_up_klogd();
}
