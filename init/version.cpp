/* The version banner, fixed at build time. */
#include <quarn/kernel.h>
#include <generated/compile.h>

extern "C" const char quarn_banner[] =
	"Quarn version " QUARN_RELEASE " (" QUARN_COMPILE_BY "@" QUARN_COMPILE_HOST ") (" QUARN_COMPILER
	") #" QUARN_VERSION_NUMBER " SMP " QUARN_BUILD_DATE " (Quarn)\n";
extern "C" const char quarn_release[] = QUARN_RELEASE;
