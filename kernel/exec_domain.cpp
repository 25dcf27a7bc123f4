/* The execution domain of a task: personality(2) reads and replaces the personality word. */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>

static long do_sys_personality(unsigned int personality)
{
	unsigned int old = current->personality;

	/* All ones only asks. */
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

SYSCALL_ENTRY64(__x64_sys_personality, do_sys_personality)
SYSCALL_ENTRY32(__ia32_sys_personality, do_sys_personality)
