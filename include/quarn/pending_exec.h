/* Records of other areas that exec needs before their owners publish them. */
#pragma once

#ifndef QUARN_HAVE_RLIMIT
#define QUARN_HAVE_RLIMIT
struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
#endif
