/* setup_arch: the boot parameters become the kernel's picture of the machine. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/bootparam.h>

static char command_line[COMMAND_LINE_SIZE] __initdata;

void __init setup_arch(char **cmdline_p)
{
	pr_info("Command line: %s\n", boot_command_line);
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
}
