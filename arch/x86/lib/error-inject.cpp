/* x86 return override for fault injection: the probed function resumes at a bare return. */
#include <quarn/kernel.h>
#include <quarn/error-injection.h>
#include <asm/ptrace.h>

__asm__(".pushsection .text, \"ax\"\n"
	".globl just_return_func\n"
	".type just_return_func, @function\n"
	"just_return_func:\n"
	"	ret\n"
	".size just_return_func, .-just_return_func\n"
	".popsection\n");

void override_function_with_return(struct pt_regs *regs)
{
	regs->ip = (unsigned long)&just_return_func;
}
